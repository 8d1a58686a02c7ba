/*
 * Serialises both request records as compact JSON objects. Each toJSON turns the UUID into text
 * and passes writeObject the key/text pairs in field order. writeObject writes every key and text
 * through appendJSONString.
 */
#include "protocol/requests.h"

#include <initializer_list>
#include <utility>

#include "protocol/json_string.h"

namespace {

// Writes an object of text members, in the order given.
template <class Key, std::size_t N>
std::string writeObject(const QUOLENOstrelCodingKeys<Key, N>& keys,
                        std::initializer_list<std::pair<Key, std::string_view>> members) {
  // Each member adds 6 bytes for four quotes, a colon and a comma. For key "a" and text "b" that
  // gives 2+1+1+6 = 10, against the 9 bytes of {"a":"b"}. Escaped text can exceed the estimate.
  std::size_t estimate = 2;
  for (const auto& [key, text] : members) estimate += keys.text(key).size() + text.size() + 6;
  std::string out;
  out.reserve(estimate);
  out.push_back('{');
  for (const auto& [key, text] : members) {
    // Only '{' has been written before the first member, so size 1 means no comma yet.
    if (out.size() > 1) out.push_back(',');
    appendJSONString(out, keys.text(key));
    out.push_back(':');
    appendJSONString(out, text);
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::string QUOLENOstrelPrepareRequest::toJSON() const {
  // A named string, so that the string_view made from it stays valid until writeObject returns.
  const std::string id = requestID.string();
  return writeObject(kCodingKeys, {{CodingKey::requestID, id},
                                   {CodingKey::modelDirectoryPath, modelDirectoryPath},
                                   {CodingKey::systemPrompt, systemPrompt}});
}

std::string QUOLENOstrelEnhanceRequest::toJSON() const {
  const std::string id = requestID.string();
  return writeObject(kCodingKeys, {{CodingKey::requestID, id},
                                   {CodingKey::modelDirectoryPath, modelDirectoryPath},
                                   {CodingKey::systemPrompt, systemPrompt},
                                   {CodingKey::transcript, transcript}});
}
