#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QString>
#include <QTranslator>
#include <QWidget>

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace formtest {

// Shows the form at its own size and expects each control to be there for
// the user: shown, enabled, of some size, and wholly inside the form.
inline void expectShownInside(QWidget& form, std::initializer_list<QWidget*> controls) {
  form.show();
  form.layout()->activate();
  for (QWidget* control : controls) {
    SCOPED_TRACE(control->objectName().toStdString());
    EXPECT_TRUE(control->isVisible());
    EXPECT_TRUE(control->isEnabled());
    const QRect place(control->mapTo(&form, QPoint(0, 0)), control->size());
    EXPECT_FALSE(place.isEmpty());
    EXPECT_TRUE(form.rect().contains(place)) << "at " << place.x() << "," << place.y() << " of "
                                             << form.width() << "x" << form.height();
  }
}

// Runs setupUi and fails the test on any warning Qt logs meanwhile (a bad
// property value or layout call in the form would show here).
template <class Form>
void setupWithoutWarnings(Form& form, QWidget& widget) {
  const testsupport::LogCapture log;
  form.setupUi(&widget);
  for (const auto& message : log.messages()) {
    EXPECT_TRUE(message.type != QtWarningMsg && message.type != QtCriticalMsg) << message.text.toStdString();
  }
}

// The object name a widget named `given` has after the form is set up on it.
template <class Form>
QString objectNameAfterSetup(const char* given) {
  QWidget widget;
  widget.setObjectName(QString::fromLatin1(given));
  Form form;
  form.setupUi(&widget);
  return widget.objectName();
}

// The items of a layout in order: the widget, nested layout or spacer each holds.
inline std::vector<const void*> itemsOf(QLayout* layout) {
  std::vector<const void*> items;
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (item->widget() != nullptr) {
      items.push_back(item->widget());
    } else if (item->layout() != nullptr) {
      items.push_back(item->layout());
    } else {
      items.push_back(item->spacerItem());
    }
  }
  return items;
}

// Answers every lookup with "[context]source", so a test sees which texts went
// through translation and under which context.
class ContextMarkingTranslator : public QTranslator {
 public:
  ContextMarkingTranslator() { QCoreApplication::installTranslator(this); }
  ~ContextMarkingTranslator() override { QCoreApplication::removeTranslator(this); }
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                    int /*n*/) const override {
    return QStringLiteral("[%1]%2").arg(QString::fromUtf8(context), QString::fromUtf8(sourceText));
  }
};

// Renders the widget; with SCANSTUDIO_FORM_SHOTS naming a folder, also saves the
// picture there as fileName so the form can be looked at by eye.
inline QImage renderForm(QWidget& form, const QString& fileName) {
  const QImage image = form.grab().toImage();
  const QString folder = qEnvironmentVariable("SCANSTUDIO_FORM_SHOTS");
  if (!folder.isEmpty() && QDir().mkpath(folder)) {
    EXPECT_TRUE(image.save(QDir(folder).filePath(fileName)));
  }
  return image;
}

}  // namespace formtest
