#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/localized_error.h"

// The inference engine's error: one of three cases, none with a payload.
//
// Its description is a fixed English sentence per case; it reports nothing else (no failure
// reason, no recovery suggestion). Two errors are equal exactly when they are the same case.
//
// Thread safety: a plain value.
class QUOLENOstrelInferenceError final : public platform::LocalizedError {
 public:
  enum class Case : std::uint8_t { unavailable, modelNotLoaded, emptyOutput };

  explicit QUOLENOstrelInferenceError(Case errorCase) noexcept : case_(errorCase) {}
  static QUOLENOstrelInferenceError unavailable() noexcept {
    return QUOLENOstrelInferenceError(Case::unavailable);
  }
  static QUOLENOstrelInferenceError modelNotLoaded() noexcept {
    return QUOLENOstrelInferenceError(Case::modelNotLoaded);
  }
  static QUOLENOstrelInferenceError emptyOutput() noexcept {
    return QUOLENOstrelInferenceError(Case::emptyOutput);
  }

  constexpr Case errorCase() const noexcept { return case_; }

  // The case's sentence; never absent, never empty.
  std::optional<std::string> errorDescription() const override { return std::string(text()); }
  const char* what() const noexcept override { return text().data(); }

  // The case's sentence, a NUL-terminated literal.
  constexpr std::string_view text() const noexcept {
    switch (case_) {
      case Case::unavailable:
        return "QUOLEN Ostrel requires Apple silicon.";
      case Case::modelNotLoaded:
        return "QUOLEN Ostrel could not load the selected model.";
      case Case::emptyOutput:
        return "QUOLEN Ostrel returned an empty response.";
    }
    return "QUOLEN Ostrel requires Apple silicon.";
  }

  friend bool operator==(const QUOLENOstrelInferenceError& a,
                         const QUOLENOstrelInferenceError& b) noexcept {
    return a.case_ == b.case_;
  }

 private:
  Case case_;
};

template <>
struct std::hash<QUOLENOstrelInferenceError> {
  std::size_t operator()(const QUOLENOstrelInferenceError& error) const noexcept {
    return std::hash<std::uint8_t>{}(static_cast<std::uint8_t>(error.errorCase()));
  }
};
