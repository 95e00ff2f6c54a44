#pragma once

#include <QColor>
#include <QPointer>
#include <QColorDialog>
#include <QPushButton>



namespace varnel {

// A swatch button that shows a colour; a click opens a colour picker (a
// window-modal dialog that does not block the event loop). Choosing a colour
// in the picker emits sigColorChanged; cancelling restores the old colour.
class ColorButton : public QPushButton {
  Q_OBJECT
 public:
  explicit ColorButton(const QColor& color = Qt::white, QWidget* parent = nullptr);

  QColor color() const { return color_; }
  // finished false marks a colour being chosen (sigColorChanging only).
  void setColor(const QColor& color, bool finished = true);
  // The picker last opened (null once it is gone).
  QColorDialog* picker() const { return picker_; }

 signals:
  void sigColorChanging(varnel::ColorButton* button);
  void sigColorChanged(varnel::ColorButton* button);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void openPicker();

  QColor color_;
  QColor beforePicker_;
  QPointer<QColorDialog> picker_;
};

}  // namespace varnel
