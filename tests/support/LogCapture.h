#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

namespace testsupport {

// Collects every Qt log message while it lives (warnings, infos, debug lines
// of all categories), so a test can check what a module logged.
class LogCapture {
 public:
  struct Message {
    QtMsgType type;
    QString category;
    QString text;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const QList<Message>& messages() const { return messages_; }
  // Messages of one category whose text starts with prefix (any prefix when empty).
  int count(const QString& category, QtMsgType type, const QString& prefix = {}) const;
  bool contains(const QString& textFragment) const;
  void clear() { messages_.clear(); }

 private:
  static void handler(QtMsgType type, const QMessageLogContext& context, const QString& text);
  QList<Message> messages_;
  QtMessageHandler previous_;
  LogCapture* outer_;
};

}  // namespace testsupport
