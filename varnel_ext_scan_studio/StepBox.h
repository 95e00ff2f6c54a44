#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QProgressDialog;

namespace scan_studio {

class StepHold;

// The progress box of a step under a StepHold: built through the window's
// dialogs.progress, shown at once over the window and admitted by the hold
// as the one window input reaches. It says what the step does and how far it
// has come and stays until the step ends (this is destroyed): closing it (its
// Cancel button, Escape, its close button) asks the step to stop where it
// can, and is ignored where it cannot.
class StepBox : public QObject {
 public:
  StepBox(StepHold& hold, const QString& title, const QString& label);
  ~StepBox() override;
  StepBox(const StepBox&) = delete;
  StepBox& operator=(const StepBox&) = delete;

  void setValue(int value);
  // A busy bar, moving while the step runs, for a step that cannot say how far it has come.
  void showBusy();
  void setLabel(const QString& label);
  // 100, painted once before the box goes; handles the input pending meanwhile.
  void finish();
  // Null when the seam built none.
  QProgressDialog* box() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void cancel();

  StepHold& hold_;
  QPointer<QProgressDialog> box_;
  bool ending_ = false;
};

}  // namespace scan_studio
