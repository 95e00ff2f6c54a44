#pragma once

#include <QLoggingCategory>
#include <QObject>

#include <exception>
#include <type_traits>
#include <utility>

namespace varnel {

// The one place a failure is kept from travelling on: runs f and hands the
// reason of what it throws to report (nullptr when it is no std::exception).
template <class F, class Report>
void catchFailure(F&& f, Report&& report) {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& error) {
    report(error.what());
  } catch (...) {
    report(nullptr);
  }
}

// Runs f where an exception must not reach Qt's event loop (a kit handler or
// a slot that emits to outside code): a failure is logged under `what` and dropped.
template <class F>
void guarded(const QLoggingCategory& category, const char* what, F&& f) {
  catchFailure(std::forward<F>(f), [&](const char* reason) {
    if (reason)
      qCWarning(category, "%s failed: %s", what, reason);
    else
      qCWarning(category, "%s failed", what);
  });
}

// Runs the body of a window's slot `handler`: a failure is logged as an error
// ("Error in <handler>: <reason>") and dropped.
template <class F>
void guardedSlot(const QLoggingCategory& category, const char* handler, F&& f) {
  catchFailure(std::forward<F>(f), [&](const char* reason) {
    qCCritical(category, "Error in %s: %s", handler, reason ? reason : "unknown failure");
  });
}

// Connects `signal` of `sender` to `slot`, run in `context` as the window's
// slot `handler` (see guardedSlot). The slot takes the signal's arguments or none.
template <class Sender, class Signal, class Slot>
QMetaObject::Connection connectGuarded(const Sender* sender, Signal signal, const QObject* context,
                                       const QLoggingCategory& category, const char* handler, Slot slot) {
  return QObject::connect(sender, signal, context,
                          [&category, handler, slot = std::move(slot)](const auto&... args) {
                            guardedSlot(category, handler, [&] {
                              if constexpr (std::is_invocable_v<const Slot&, decltype(args)...>)
                                slot(args...);
                              else
                                slot();
                            });
                          });
}

}  // namespace varnel
