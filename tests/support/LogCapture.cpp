/*
 * Routes every Qt message into the innermost live LogCapture, which stores its type, category and
 * text. Captures nest: each remembers the handler and the capture that were active before it and
 * restores both when it ends, so captures must end in reverse order of creation.
 */
#include "tests/support/LogCapture.h"

#include <QLoggingCategory>

namespace testsupport {

namespace {
LogCapture* active = nullptr;
}

LogCapture::LogCapture() : previous_(qInstallMessageHandler(&LogCapture::handler)), outer_(active) {
  active = this;
  // Debug and info lines are off by default; a capture wants to see them.
  QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\n*.info=true"));
}

LogCapture::~LogCapture() {
  active = outer_;
  qInstallMessageHandler(previous_);
  QLoggingCategory::setFilterRules(QString());
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  // A message that arrives while no capture is alive is dropped; a null category is stored as an
  // empty string.
  if (active) active->messages_.append({type, QString::fromUtf8(context.category ? context.category : ""), text});
}

int LogCapture::count(const QString& category, QtMsgType type, const QString& prefix) const {
  int n = 0;
  for (const auto& m : messages_)
    if (m.category == category && m.type == type && m.text.startsWith(prefix)) ++n;
  return n;
}

bool LogCapture::contains(const QString& textFragment) const {
  for (const auto& m : messages_)
    if (m.text.contains(textFragment)) return true;
  return false;
}

}  // namespace testsupport
