#pragma once

#include <exception>

#include <QLoggingCategory>

namespace varnel {

// Runs f where an exception must not reach Qt's event loop (a kit handler or
// a slot that emits to outside code): a failure is logged under `what` and dropped.
template <class F>
void guarded(const QLoggingCategory& category, const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    qCWarning(category, "%s failed: %s", what, error.what());
  } catch (...) {
    qCWarning(category, "%s failed", what);
  }
}

// Runs the body of a window's slot `handler`: a failure is logged as an error
// ("Error in <handler>: <reason>") and dropped.
template <class F>
void guardedSlot(const QLoggingCategory& category, const char* handler, F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    qCCritical(category, "Error in %s: %s", handler, error.what());
  } catch (...) {
    qCCritical(category, "Error in %s: unknown failure", handler);
  }
}

}  // namespace varnel
