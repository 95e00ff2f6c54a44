// The frames a painting window (the 3-D view's surface) asks for while a
// dialog opens wait for the dialog's first paint, and come then: not only
// once the dialog closes.
#include <QDialog>
#include <QPainter>
#include <QRasterWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "varnel_ext_scan_studio/FirstPaintGuard.h"

namespace scan_studio::testing {
namespace {

// Stands in for the 3-D view's surface: a painting window that counts its frames.
class CountingSurface : public QRasterWindow {
 public:
  int frames = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(0, 0, width(), height(), Qt::black);
    ++frames;
  }
};

// Painted when the platform has shown it.
class PaintedDialog : public QDialog {
 public:
  bool painted = false;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QDialog::paintEvent(event);
    painted = true;
  }
};

TEST(FirstPaintGuard, OwedFramesComeOnceTheDialogHasPainted) {
  CountingSurface surface;
  surface.resize(64, 64);
  surface.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return surface.frames > 0; }));

  PaintedDialog dialog;
  const FirstPaintGuard guard(&dialog);
  const int before = surface.frames;
  surface.requestUpdate();
  QTest::qWait(50);
  EXPECT_EQ(surface.frames, before) << "the frame waits while the dialog has not painted";

  dialog.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.painted; }));
  EXPECT_TRUE(QTest::qWaitFor([&] { return surface.frames > before; })) << "the owed frame, the dialog still open";
  EXPECT_TRUE(dialog.isVisible());
}

}  // namespace
}  // namespace scan_studio::testing
