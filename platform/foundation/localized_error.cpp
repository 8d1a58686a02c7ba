/*
 * Rethrows the held value so the catch clauses sort it by kind; LocalizedError derives from
 * std::exception, so it must be caught before it.
 */
#include "platform/foundation/localized_error.h"

#include "platform/foundation/error.h"

namespace platform {

std::string localizedDescription(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalizedError& e) {
    if (auto description = e.errorDescription()) return *std::move(description);
    return kGenericErrorDescription;
  } catch (const Error& e) {
    return e.localizedDescription();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return kGenericErrorDescription;
  }
}

}  // namespace platform
