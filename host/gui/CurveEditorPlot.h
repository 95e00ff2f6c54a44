#pragma once

#include <memory>
#include <vector>

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "host/core/CurveRecord.h"
#include "host/core/NdArray.h"
#include "host/gui/CurvePen.h"
#include "host/gui/PlotItem.h"

class QMenu;

namespace varnel {

class CurveEditorState;
class CurveItem;
class ImageItem;

// A plot that draws boundary curves (one row value per column) over image
// items and lets the user edit them with one of four editors:
//   "None"     no editing (the left button pans);
//   "Liner"    press near a visible curve and drag: every column the pointer
//              crosses takes the pointer's row, filled between samples;
//   "Anchors"  click a curve to put draggable anchors on it; dragging an
//              anchor redraws the curve between its neighbours as a monotone
//              cubic through the anchors; a press on the anchored curve away
//              from its anchors adds one there and drags it; Escape drops them;
//   "Livewire" click a curve to set a start point; the preview follows the
//              image's edges to the pointer, one row per column; each click
//              commits the preview and starts again from there; Escape or a
//              double click ends the trace.
// One edit emits sigCurveChanged(idx, row) and then sigControlPointChanged(idx,
// {first column, end column}). Right-click opens the menu (editor types when
// the editing menu is enabled).
class CurveEditorPlot : public PlotItem {
  Q_OBJECT
 public:
  explicit CurveEditorPlot(bool enableEditorMenu = true, QObject* parentWindow = nullptr,
                           QGraphicsItem* parent = nullptr);
  ~CurveEditorPlot() override;

  QObject* parentWindow() const { return parentWindow_; }

  // The displayed volume (frames x rows x columns); kept, not copied.
  void setVolumeData(const NdArrayPtr& volume);
  const NdArrayPtr& volumeData() const { return volume_; }

  // The image items drawn beneath the curves, bottom first; added to the plot
  // when they are not in it yet. The first one's image guides the livewire.
  void set_added_items(const QList<ImageItem*>& items);
  void set_added_items(ImageItem* item);

  // Curves (1-D, one value per column) and their pens, same length; a
  // mismatch is logged and nothing changes. Takes effect at plot().
  void set_curve(const std::vector<NdArray>& curves, const std::vector<CurvePen>& pens);
  // The volume's curve record, held by reference.
  void setVolumeGCurves(const std::shared_ptr<const CurveRecord>& record);
  const std::shared_ptr<const CurveRecord>& volumeGCurves() const { return record_; }
  // Horizontal region-of-interest lines at these rows.
  void set_roi(double top, double bottom);
  // Draws what set_curve and set_roi gave.
  void plot();
  // Removes the curves, the region of interest and any edit in progress; the
  // image items stay.
  void clear() override;

  // "None", "Liner", "Anchors" or "Livewire", in any letter case; other texts
  // are logged and ignored. Does not emit sigCurveEditorTypeChanged.
  void setEditorType(const QString& type);
  QString editorType() const;
  void setEnableEditorMenu(bool enabled);
  bool isEditorMenuEnabled() const { return editorMenuEnabled_; }

  // The curves as last drawn (with the user's edits), in the order given.
  int curveCount() const;
  NdArray curve(int idx) const;
  // The item that draws curve idx after plot() (its pen and visibility as
  // shown), or null.
  const CurveItem* curveItem(int idx) const;
  // The image items last given to set_added_items that still exist, bottom first.
  QList<ImageItem*> addedImageItems() const;

 signals:
  void sigCurveChanged(int idx, const varnel::NdArray& curve);
  void sigControlPointChanged(int idx, const QList<int>& bounds);
  void sigCurveEditorTypeChanged(const QString& editorType);

 protected:
  void addMenuEntries(QMenu* menu) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool sceneEventFilter(QGraphicsItem* watched, QEvent* event) override;
  QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

 private:
  friend class CurveEditorState;
  QObject* parentWindow_ = nullptr;
  NdArrayPtr volume_;
  std::shared_ptr<const CurveRecord> record_;
  bool editorMenuEnabled_ = true;
  std::unique_ptr<CurveEditorState> state_;
};

}  // namespace varnel
