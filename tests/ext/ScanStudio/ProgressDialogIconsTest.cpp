// Progress dialogs and named icons of the main window.
#include <QProgressDialog>
#include <QPushButton>

#include <gtest/gtest.h>

#include "varnel_ext_scan_studio/ScanStudio.h"

namespace scan_studio {
namespace {

// Tests how the window makes and drives progress dialogs. _create_progress_dialog opens a visible,
// window-modal dialog at 0, parented to the window, and has no cancel button by default.
// _update_progress_dialog sets the value and may replace the label. Reaching 100 closes the
// dialog, and the window deletes it on the next deferred delete. The cancel tests cover the
// optional callback and the close-on-cancel wiring, which are present only when the dialog is made
// cancelable. The file also repeats the named-icon checks.
TEST(ProgressDialog, OpensAtZeroWindowModalWithoutCancelButton) {
  ScanStudio w;
  QPointer<QProgressDialog> d = w._create_progress_dialog("Flatten Data", "Flattening Data...");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(d->value(), 0);
  EXPECT_EQ(d->windowTitle(), "Flatten Data");
  EXPECT_EQ(d->labelText(), "Flattening Data...");
  EXPECT_EQ(d->windowModality(), Qt::WindowModal);
  EXPECT_EQ(d->parent(), &w);
  EXPECT_TRUE(d->findChildren<QPushButton*>().isEmpty());
  // 99 is one short of the closing value, so the dialog stays up.
  w._update_progress_dialog(d, 99);
  EXPECT_TRUE(d->isVisible());
  // Passing a QString, even an empty one, replaces the label. Leaving the argument out keeps the
  // label as it is, as the next two updates show.
  w._update_progress_dialog(d, 99, QString("next"));
  EXPECT_EQ(d->labelText(), "next");
  w._update_progress_dialog(d, 99);
  EXPECT_EQ(d->labelText(), "next");
  w._update_progress_dialog(d, 99, QString());
  EXPECT_EQ(d->labelText(), "");
  w._update_progress_dialog(d, 100);
  // Either outcome is accepted here, since the close may be done and the deletion only queued.
  ASSERT_TRUE(d.isNull() || !d->isVisible());
  // Runs the pending deleteLater calls without an event loop, so the QPointer goes null at once.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(d.isNull()) << "closed dialogs are deleted";
  // After deletion the QPointer is null, so this update must cope with a null dialog.
  w._update_progress_dialog(d, 50);  // a late update of a deleted dialog is harmless
}

TEST(ProgressDialog, ClosesOnlyAtOneHundredWhateverTheMaximum) {
  ScanStudio w;
  QPointer<QProgressDialog> d = w._create_progress_dialog("Loading Data", "Loading Data...", 200);
  // With a maximum of 200, a value of 150 is 75 percent, yet only the value 100 closes the dialog.
  w._update_progress_dialog(d, 150);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->isVisible());
  w._update_progress_dialog(d, 100);
  EXPECT_TRUE(d.isNull() || !d->isVisible());
}

// QProgressDialog answers its own canceled signal by hiding itself, so each
// case checks what only the wiring under test does: the callback's count, or
// the dialog closed (and so deleted) rather than merely hidden.
TEST(ProgressDialog, CancelWiring) {
  ScanStudio w;
  int cancelled = 0;
  const auto count = [&] { ++cancelled; };
  QPointer<QProgressDialog> withCallback = w._create_progress_dialog("t", "x", 100, true, count);
  // Closing the window counts as a cancel, so the callback runs once.
  withCallback->close();  // the user closes the window
  EXPECT_EQ(cancelled, 1);
  emit withCallback->canceled();
  emit withCallback->canceled();
  // Each canceled signal calls the callback again; nothing stops repeats, so 1 + 2 = 3.
  EXPECT_EQ(cancelled, 3);

  QPointer<QProgressDialog> closing = w._create_progress_dialog("t", "x", 100, true);
  // Cancelable without a callback: canceled still closes the dialog, and the deferred delete then
  // removes it.
  emit closing->canceled();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(closing.isNull()) << "canceled closes the dialog";

  cancelled = 0;
  QPointer<QProgressDialog> plain = w._create_progress_dialog("t", "x", 100, false, count);
  plain->close();
  EXPECT_TRUE(plain.isNull() || !plain->isVisible());
  // The callback was passed, but with cancelable false it is never connected, so closing does not
  // call it.
  EXPECT_EQ(cancelled, 0) << "not cancelable: the callback is never connected";
  QPointer<QProgressDialog> hidden = w._create_progress_dialog("t", "x");
  emit hidden->canceled();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The default arguments give a dialog that is not cancelable; its own hide on canceled is not a
  // close, so it survives the deferred delete.
  EXPECT_FALSE(hidden.isNull()) << "not cancelable: canceled is not wired to close";
}

// Reaching 100 is a finish, not a cancellation, whatever the maximum.
TEST(ProgressDialog, FinishingDoesNotCallTheCancelCallback) {
  ScanStudio w;
  // Covers the default maximum of 100 and a larger one of 200, to show the close at 100 is never
  // taken as a cancel.
  for (int maximum : {100, 200}) {
    SCOPED_TRACE(maximum);
    int cancelled = 0;
    QPointer<QProgressDialog> d = w._create_progress_dialog("t", "x", maximum, true, [&] { ++cancelled; });
    w._update_progress_dialog(d, 50);
    w._update_progress_dialog(d, 100);
    EXPECT_TRUE(d.isNull() || !d->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(cancelled, 0);
  }
}

TEST(NamedIcons, FifteenNamesWithTheirSizes) {
  const std::pair<const char*, int> icons[] = {
      {"windowIcon", 48}, {"hlayout", 48},       {"vlayout", 48},       {"fast", 48},   {"slow", 48},
      {"normalSize", 48}, {"reset", 32},         {"OFF", 32},           {"ON", 32},     {"run", 48},
      {"run-disabled", 48}, {"transpose-on", 48}, {"transpose-off", 48}, {"expand", 48}, {"collapse", 48}};
  for (const auto& [name, size] : icons) {
    const QIcon icon = ScanStudio::getIcon(name);
    ASSERT_FALSE(icon.isNull()) << name;
    ASSERT_EQ(icon.availableSizes().size(), 1) << name;
    EXPECT_EQ(icon.availableSizes().first(), QSize(size, size)) << name;
  }
}

TEST(NamedIcons, NamesAreExactAndEachCallIsANewIcon) {
  for (const char* name : {"Reset", "on", "", "windowicon"}) EXPECT_TRUE(ScanStudio::getIcon(name).isNull()) << name;
  const QIcon a = ScanStudio::getIcon("run");
  const QIcon b = ScanStudio::getIcon("run");
  EXPECT_NE(a.cacheKey(), b.cacheKey());
  EXPECT_EQ(a.pixmap(48).toImage(), b.pixmap(48).toImage());
}

}  // namespace
}  // namespace scan_studio
