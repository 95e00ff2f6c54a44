#pragma once

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <vector>

#include "varnel_ext_scan_studio/DialogSupport.h"

namespace testsupport {

// Stands in for a dialog's message boxes and file choosers: records what was
// shown or asked and answers as told.
struct RecordedPrompts {
  struct Message {
    QMessageBox::Icon icon;
    QString title;
    QString text;
  };

  std::vector<Message> messages;
  QStringList browses;  // "caption|filter" of each chooser opened
  QString fileAnswer;
  QString folderAnswer;

  scan_studio::DialogPrompts prompts() {
    scan_studio::DialogPrompts p;
    p.message = [this](QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text) {
      messages.push_back({icon, title, text});
    };
    p.openFile = [this](QWidget*, const QString& caption, const QString&, const QString& filter) {
      browses << caption + "|" + filter;
      return fileAnswer;
    };
    p.openFolder = [this](QWidget*, const QString& caption) {
      browses << caption;
      return folderAnswer;
    };
    return p;
  }
};

}  // namespace testsupport
