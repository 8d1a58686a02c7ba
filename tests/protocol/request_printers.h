#pragma once

// Short printouts of request records for test failures: the ID and the sizes of the texts, with
// the start of each (a megabyte transcript would drown the report).

#include <ostream>
#include <string_view>

#include "protocol/requests.h"

inline void printText(std::string_view name, std::string_view text, std::ostream* os) {
  *os << ", " << name << ": " << text.size() << " bytes \"" << text.substr(0, 32)
      << (text.size() > 32 ? "...\"" : "\"");
}

inline void PrintTo(const QUOLENOstrelPrepareRequest& r, std::ostream* os) {
  *os << "{prepare " << r.requestID.string();
  printText("modelDirectoryPath", r.modelDirectoryPath, os);
  printText("systemPrompt", r.systemPrompt, os);
  *os << "}";
}

inline void PrintTo(const QUOLENOstrelEnhanceRequest& r, std::ostream* os) {
  *os << "{enhance " << r.requestID.string();
  printText("modelDirectoryPath", r.modelDirectoryPath, os);
  printText("systemPrompt", r.systemPrompt, os);
  printText("transcript", r.transcript, os);
  *os << "}";
}
