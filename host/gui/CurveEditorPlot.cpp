/*
 * A plot that draws curves (one row value per image column, NaN for gaps) as CurveItems over bound
 * image items and lets the user edit one curve at a time with the Liner, Anchors or Livewire
 * editor. CurveEditorState holds the curves, pens, scene items and the gesture in progress.
 * CurveEditorPlot filters the view box's mouse events into it through press, move and release, and
 * each finished stroke is reported with sigCurveChanged and sigControlPointChanged. set_curve and
 * set_roi only store data; plot() draws it, redrawing only the curves whose rows or gap joining
 * changed.
 */
#include "host/gui/CurveEditorPlot.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <QActionGroup>
#include <QGraphicsPathItem>
#include <QGraphicsSceneHoverEvent>
#include <QGraphicsSceneMouseEvent>
#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMenu>
#include <QPen>
#include <QStringList>

#include "host/gui/CurveItem.h"
#include "host/core/Guarded.h"
#include "host/gui/ImageItem.h"
#include "host/gui/LiveWire.h"
#include "host/gui/MonotoneCubic.h"
#include "host/gui/ViewBox.h"

namespace varnel {

Q_LOGGING_CATEGORY(lcCurveEditor, "varnel.gui.CurveEditorPlot")

namespace {

// The editor names in menu order. setEditorType matches them without regard to case and stores
// this spelling.
const QStringList kEditorTypes = {QStringLiteral("None"), QStringLiteral("Liner"), QStringLiteral("Anchors"),
                                  QStringLiteral("Livewire")};
// How close (in screen pixels) a press must come to a curve or an anchor to take it.
constexpr double kPickPixels = 8;
// Anchors put on a picked curve: about this many across its width.
constexpr int kAnchorsAcross = 12;
// Side of an anchor's square, in screen pixels.
constexpr double kAnchorPixels = 7;
// Curve detail smaller than this (in screen pixels) is left out of the drawn path.
constexpr double kDetailPixels = 0.25;

// Samples sit at pixel centres: column c at x = c + 0.5, row r at y = r + 0.5.
QPointF samplePoint(std::size_t column, float row) { return {double(column) + 0.5, double(row) + 0.5}; }

// Adds one run of samples (columns increasing) to the path, leaving out
// samples that lie within `tolerance` rows of the chord between the samples
// kept around them (Douglas-Peucker). Stroking wide lines costs per segment,
// and a boundary is mostly smooth.
void addRun(QPainterPath& path, const std::vector<QPointF>& run, double tolerance) {
  if (run.empty()) return;
  path.moveTo(run.front());
  if (run.size() == 1) {
    path.lineTo(run.front() + QPointF(0.05, 0));  // a lone sample still shows as a dot
    return;
  }
  std::vector<char> keep(run.size(), 0);
  keep.front() = keep.back() = 1;
  std::vector<std::pair<std::size_t, std::size_t>> spans{{0, run.size() - 1}};
  while (!spans.empty()) {
    const auto [a, b] = spans.back();
    spans.pop_back();
    // A span with no sample inside it has nothing to drop.
    if (b - a < 2) continue;
    const QPointF pa = run[a];
    // Columns strictly increase within a run, so the chord's x difference is never zero. Distance
    // is measured vertically, in rows, not at right angles to the chord.
    const double slope = (run[b].y() - pa.y()) / (run[b].x() - pa.x());
    std::size_t worst = a;
    // Starting at tolerance means only samples farther off than it are kept. If none is, worst
    // stays a and the span collapses to its chord; for example, rows 0, 1, 2, 3, 4 keep only their
    // two ends.
    double worstDistance = tolerance;
    for (std::size_t i = a + 1; i < b; ++i) {
      const double distance = std::abs(run[i].y() - (pa.y() + slope * (run[i].x() - pa.x())));
      if (distance > worstDistance) {
        worstDistance = distance;
        worst = i;
      }
    }
    if (worst == a) continue;
    keep[worst] = 1;
    spans.emplace_back(a, worst);
    spans.emplace_back(worst, b);
  }
  // Kept samples are added in column order once all splitting is done; the first sample is already
  // the moveTo.
  for (std::size_t i = 1; i < run.size(); ++i) {
    if (keep[i]) path.lineTo(run[i]);
  }
}

// A non-finite row ends the current run and starts a new one, unless joinGaps is set: then gap
// columns are skipped and their neighbours are joined by one straight segment.
QPainterPath curvePath(const std::vector<float>& rows, bool joinGaps, double tolerance) {
  QPainterPath path;
  std::vector<QPointF> run;
  run.reserve(rows.size());
  for (std::size_t c = 0; c < rows.size(); ++c) {
    if (std::isfinite(rows[c])) {
      run.push_back(samplePoint(c, rows[c]));
    } else if (!joinGaps) {
      addRun(path, run, tolerance);
      run.clear();
    }
  }
  addRun(path, run, tolerance);
  return path;
}

// Float32 curves are copied directly; other dtypes are converted one element at a time through
// get.
std::vector<float> toRows(const NdArray& curve) {
  std::vector<float> rows(std::size_t(curve.size()));
  if (curve.dtype() == DType::Float32) {
    std::copy_n(curve.data<float>(), rows.size(), rows.begin());
  } else {
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = float(curve.get(std::int64_t(i)));
  }
  return rows;
}

}  // namespace

// Everything the plot draws and the state of the edit in progress.
class CurveEditorState {
 public:
  enum class Gesture { Idle, Liner, AnchorDrag, Wire };

  // The three helper items are created hidden and added to the plot. Their z values put the ROI
  // lines (5) under the curves (10 upward) and the trace preview (20) and anchors (30) above them.
  explicit CurveEditorState(CurveEditorPlot* owner) : plot(owner) {
    auto makeRoi = [this] {
      auto* line = new QGraphicsPathItem();
      QPen pen(QColor(255, 255, 0, 200), 1.5, Qt::DashLine);
      pen.setCosmetic(true);
      line->setPen(pen);
      line->setZValue(5);
      line->setVisible(false);
      plot->addItem(line);
      return line;
    };
    roiItem = makeRoi();
    preview = new CurveItem();
    preview->setZValue(20);
    preview->setVisible(false);
    plot->addItem(preview);
    anchorItem = new QGraphicsPathItem();
    anchorItem->setZValue(30);
    anchorItem->setVisible(false);
    anchorItem->setBrush(QColor(255, 255, 255, 220));
    QPen anchorPen(Qt::black, 1);
    anchorPen.setCosmetic(true);
    anchorItem->setPen(anchorPen);
    plot->addItem(anchorItem);
  }

  CurveEditorPlot* plot;
  // One row per column for each curve, parallel to pens; items and drawn match it once redrawAll
  // has run.
  std::vector<std::vector<float>> rows;
  std::vector<CurvePen> pens;
  std::vector<CurveItem*> items;
  std::vector<std::pair<std::vector<float>, bool>> drawn;  // per item: the rows and gap joining it shows
  double tolerance = kDetailPixels;  // rows of detail a path may leave out
  QGraphicsPathItem* roiItem;
  CurveItem* preview;
  QGraphicsPathItem* anchorItem;
  bool roiSet = false;
  // Rows of the two ROI lines, drawn at their pixel centres.
  double roiTop = 0;
  double roiBottom = 0;
  QString type = QStringLiteral("None");
  QList<QPointer<ImageItem>> images;  // an item deleted elsewhere drops out by itself
  QStringList logged;

  Gesture gesture = Gesture::Idle;
  int active = -1;  // curve being edited (Liner drag, anchors, livewire trace)
  std::int64_t lastColumn = 0;
  float lastRow = 0;
  // Inclusive column range changed since the last report; editLast below editFirst means nothing
  // is pending.
  std::int64_t editFirst = 0;
  std::int64_t editLast = -1;
  // The active curve as it was when a Liner or anchor drag began: an abandoned drag puts it back.
  std::vector<float> rowsBeforeDrag;
  std::vector<QPointF> anchors;  // (column, row), columns strictly increasing
  int dragAnchor = -1;
  // Where the current livewire segment starts; each commit moves it to the committed end.
  std::int64_t seedColumn = 0;
  float seedRow = 0;
  std::int64_t previewFirst = 0;
  std::vector<float> previewRows;
  LiveWire wire;
  // The image the wire's costs were built from, compared by pointer, and whether those costs need
  // rebuilding.
  const ImageItem* wireSource = nullptr;
  bool wireStale = true;

  // Each distinct message is logged once per plot, so repeated bad input does not flood the log.
  void logOnce(const QString& message) {
    if (logged.contains(message)) return;
    logged.append(message);
    qCWarning(lcCurveEditor, "%s", qUtf8Printable(message));
  }

  // Converts the pick radius from screen pixels to data units at the current zoom.
  double pickDistance() const { return kPickPixels * plot->vb()->dataPerPixel(); }

  // Height of the first non-empty bound image, or 0 when there is none; clampRow then leaves rows
  // unclamped.
  int imageRows() const {
    for (const ImageItem* image : images) {
      if (image && !image->isEmpty()) return image->height();
    }
    return 0;
  }

  float clampRow(double y) const {
    // The inverse of samplePoint: a data y of r + 0.5 is row r. For example, y = 10.7 gives row
    // 10.2, then clamped to [0, height - 1].
    double row = y - 0.5;
    const int limit = imageRows();
    if (limit > 0) row = std::clamp(row, 0.0, double(limit - 1));
    return float(row);
  }

  // The visible curve nearest to the data point within the pick distance, or -1.
  int pickCurve(const QPointF& p) const {
    // A negative x would wrap when converted to size_t, so it is refused first.
    if (p.x() < 0 || !std::isfinite(p.x()) || !std::isfinite(p.y())) return -1;
    const auto column = std::size_t(p.x());
    int best = -1;
    double bestDistance = pickDistance();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!pens[i].isVisible || column >= rows[i].size() || !std::isfinite(rows[i][column])) continue;
      // Only the vertical distance at the column under the point counts; ties go to the later
      // curve because of <=.
      const double d = std::abs(double(rows[i][column]) + 0.5 - p.y());
      if (d <= bestDistance) {
        bestDistance = d;
        best = int(i);
      }
    }
    return best;
  }

  QPen penFor(std::size_t i) const {
    QPen pen(pens[i].color, pens[i].width, pens[i].style);
    pen.setCosmetic(true);
    pen.setCapStyle(Qt::FlatCap);
    return pen;
  }

  void redrawCurve(std::size_t i) {
    // "all" is the only connect value that joins across gaps.
    const bool joinGaps = pens[i].connect == QLatin1String("all");
    items[i]->setPath(curvePath(rows[i], joinGaps, tolerance));
    // Records what the item now shows, so curveChanged can skip curves that did not change.
    drawn[i] = {rows[i], joinGaps};
  }

  // Paths leave out detail below a quarter of a screen pixel; after a zoom
  // that changes the scale markedly they are rebuilt for the new one.
  void followScale() {
    const double wanted = kDetailPixels * plot->vb()->dataPerPixel();
    // The 1.5 factor gives a band in which small zooms keep the current paths. For example, a
    // tolerance of 0.25 data units survives while the new wanted value stays between about 0.167
    // and 0.375; outside that band every curve is rebuilt.
    if (wanted > tolerance / 1.5 && wanted < tolerance * 1.5) return;
    tolerance = wanted;
    for (std::size_t i = 0; i < items.size() && i < rows.size(); ++i) {
      items[i]->setDataPerPixel(plot->vb()->dataPerPixel());
      redrawCurve(i);
    }
    preview->setDataPerPixel(plot->vb()->dataPerPixel());
  }

  // Whether curve i would draw differently from what its item shows (bit for bit, so NaN gaps compare too).
  bool curveChanged(std::size_t i) const {
    const std::vector<float>& before = drawn[i].first;
    return drawn[i].second != (pens[i].connect == QLatin1String("all")) || before.size() != rows[i].size() ||
           (!before.empty() && std::memcmp(before.data(), rows[i].data(), before.size() * sizeof(float)) != 0);
  }

  void redrawAll() {
    // Surplus items are taken out of the scene and deleted. A new item's empty drawn entry differs
    // from any non-empty curve, so the loop below draws it.
    while (items.size() > rows.size()) {
      CurveItem* item = items.back();
      items.pop_back();
      drawn.pop_back();
      plot->removeItem(item);
      delete item;
    }
    while (items.size() < rows.size()) {
      auto* item = new CurveItem();
      item->setDataPerPixel(plot->vb()->dataPerPixel());
      // Z rises by 0.01 per curve, so later curves draw above earlier ones and stay under the
      // preview at 20 for up to a thousand curves.
      item->setZValue(10 + double(items.size()) * 0.01);
      plot->addItem(item);
      items.push_back(item);
      drawn.emplace_back();
    }
    // Only items whose look changed are touched, so the view repaints only them.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const QPen pen = penFor(i);
      if (items[i]->pen() != pen) items[i]->setPen(pen);
      items[i]->setVisible(pens[i].isVisible);
      if (curveChanged(i)) redrawCurve(i);
    }
    redrawRoi();
  }

  void redrawRoi() {
    roiItem->setVisible(roiSet);
    if (!roiSet) return;
    std::size_t width = 0;
    // The lines start at x = 0 and span the widest curve or bound image.
    for (const auto& r : rows) width = std::max(width, r.size());
    for (const ImageItem* image : images) {
      if (image) width = std::max(width, std::size_t(image->width()));
    }
    QPainterPath path;
    for (double row : {roiTop, roiBottom}) {
      path.moveTo(0, row + 0.5);
      path.lineTo(double(width), row + 0.5);
    }
    roiItem->setPath(path);
  }

  void redrawAnchors() {
    anchorItem->setVisible(!anchors.empty());
    QPainterPath path;
    // The squares are a fixed size in screen pixels, so their size in data units is recomputed
    // here; the range-change hook calls this after each zoom.
    const double half = kAnchorPixels * plot->vb()->dataPerPixel() / 2;
    for (const QPointF& a : anchors) path.addRect(QRectF(a.x() + 0.5 - half, a.y() + 0.5 - half, 2 * half, 2 * half));
    anchorItem->setPath(path);
  }

  // While a gesture runs, the curves it does not change are drawn from cached
  // pictures: a moving preview or drag then repaints without stroking them all.
  void begin(Gesture g) {
    gesture = g;
    // Saved before the drag writes anything, so abandonEdits can restore the curve.
    if (g == Gesture::Liner || g == Gesture::AnchorDrag) rowsBeforeDrag = rows[std::size_t(active)];
    for (std::size_t i = 0; i < items.size(); ++i) {
      // During a livewire trace the active curve changes only on a commit, so it is cached too.
      const bool still = int(i) != active || g == Gesture::Wire;
      items[i]->setCacheMode(still ? QGraphicsItem::DeviceCoordinateCache : QGraphicsItem::NoCache);
    }
  }

  void setIdle() {
    gesture = Gesture::Idle;
    for (CurveItem* item : items) item->setCacheMode(QGraphicsItem::NoCache);
  }

  void endGesture() {
    setIdle();
    dragAnchor = -1;
    // Setting editLast to -1 drops any range not yet reported.
    editLast = -1;
  }

  void resetEdits() {
    endGesture();
    active = -1;
    anchors.clear();
    redrawAnchors();
    previewRows.clear();
    preview->setVisible(false);
  }

  // Escape or a failure: a drag already wrote its rows into the drawn curve,
  // but nobody was told, so the curve goes back to what it was before it.
  void abandonEdits() {
    const bool dragging = gesture == Gesture::Liner || gesture == Gesture::AnchorDrag;
    if (dragging && active >= 0 && active < int(rows.size()) &&
        rows[std::size_t(active)].size() == rowsBeforeDrag.size()) {
      rows[std::size_t(active)] = rowsBeforeDrag;
      redrawCurve(std::size_t(active));
    }
    rowsBeforeDrag.clear();
    resetEdits();
  }

  void touch(std::int64_t first, std::int64_t last) {
    // The first touch after a report sets the range and later ones widen it. For example, touches
    // of 5..8 and then 2..3 leave 2..8.
    if (editLast < editFirst) {
      editFirst = first;
      editLast = last;
    } else {
      editFirst = std::min(editFirst, first);
      editLast = std::max(editLast, last);
    }
  }

  void emitEdit() {
    // Nothing is emitted without an active curve in range and a pending column range.
    if (active < 0 || active >= int(rows.size()) || editLast < editFirst) return;
    const std::vector<float>& r = rows[std::size_t(active)];
    NdArray curve = NdArray::fromVector<float>({std::int64_t(r.size())}, r);
    const int idx = active;
    // The range goes out half-open, so columns 2..8 are sent as [2, 9].
    const QList<int> bounds{int(editFirst), int(editLast + 1)};
    // Cleared before the emits, so edits made by a listener start a new range.
    editLast = -1;
    // A failing listener must not end the gesture nor keep the other one from hearing of the edit.
    guarded(lcCurveEditor(), "Reporting the edited curve", [&] { emit plot->sigCurveChanged(idx, curve); });
    guarded(lcCurveEditor(), "Reporting the edited range", [&] { emit plot->sigControlPointChanged(idx, bounds); });
  }

  // Liner: columns from lastColumn to column take rows along the straight line between the samples.
  void linerTo(std::int64_t column, float row) {
    std::vector<float>& r = rows[std::size_t(active)];
    column = std::clamp<std::int64_t>(column, 0, std::int64_t(r.size()) - 1);
    const std::int64_t from = lastColumn;
    const std::int64_t span = column - from;
    const std::int64_t stepSign = span < 0 ? -1 : 1;
    // Walks from the previous column to the new one in either direction, interpolating the row, so
    // a fast drag leaves no unwritten columns between events. For example, going from column 10 at
    // row 4 to column 12 at row 8 writes 4, 6 and 8.
    for (std::int64_t c = from;; c += stepSign) {
      const double t = span == 0 ? 1.0 : double(c - from) / double(span);
      r[std::size_t(c)] = float(lastRow + (row - lastRow) * t);
      if (c == column) break;
    }
    touch(std::min(from, column), std::max(from, column));
    lastColumn = column;
    lastRow = row;
    redrawCurve(std::size_t(active));
  }

  void placeAnchorsOn(int idx) {
    active = idx;
    anchors.clear();
    const std::vector<float>& r = rows[std::size_t(idx)];
    const std::int64_t n = std::int64_t(r.size());
    // An anchor goes on a finite sample at least max(4, n / 12) columns after the previous anchor,
    // plus one on the last finite column. For n = 600 that is one every 50 columns; a sample just
    // after a gap gets one only if it is far enough along.
    const std::int64_t step = std::max<std::int64_t>(4, n / kAnchorsAcross);
    std::int64_t lastFinite = -1;
    for (std::int64_t c = 0; c < n; ++c) {
      if (!std::isfinite(r[std::size_t(c)])) continue;
      if (anchors.empty() || c - std::int64_t(anchors.back().x()) >= step)
        anchors.emplace_back(double(c), r[std::size_t(c)]);
      lastFinite = c;
    }
    if (lastFinite >= 0 && std::int64_t(anchors.back().x()) != lastFinite)
      anchors.emplace_back(double(lastFinite), r[std::size_t(lastFinite)]);
    redrawAnchors();
  }

  int pickAnchor(const QPointF& p) const {
    const double reach = pickDistance();
    int best = -1;
    double bestDistance = reach;
    for (std::size_t i = 0; i < anchors.size(); ++i) {
      const QPointF d = anchors[i] + QPointF(0.5, 0.5) - p;
      const double distance = std::hypot(d.x(), d.y());
      // Straight-line distance to the anchor's pixel centre; the nearest anchor within
      // pickDistance wins.
      if (distance <= bestDistance) {
        bestDistance = distance;
        best = int(i);
      }
    }
    return best;
  }

  // Redraws the active curve between the neighbours of anchor k as a monotone cubic through all anchors.
  void bendAround(std::size_t k) {
    std::vector<float>& r = rows[std::size_t(active)];
    std::vector<double> xs, ys;
    for (const QPointF& a : anchors) {
      xs.push_back(a.x());
      ys.push_back(a.y());
    }
    // The cubic is built from all anchors, but only the columns from the previous anchor to the
    // next one are rewritten; the rest of the curve keeps its rows.
    const MonotoneCubic cubic(xs, ys);
    const std::int64_t first = std::int64_t(anchors[k == 0 ? 0 : k - 1].x());
    const std::int64_t last = std::int64_t(anchors[std::min(k + 1, anchors.size() - 1)].x());
    for (std::int64_t c = first; c <= last; ++c) r[std::size_t(c)] = float(cubic(double(c)));
    touch(first, last);
    redrawCurve(std::size_t(active));
  }

  void dragAnchorTo(const QPointF& p) {
    const std::size_t k = std::size_t(dragAnchor);
    const std::int64_t n = std::int64_t(rows[std::size_t(active)].size());
    // The anchor may move only strictly between its neighbours' columns, which keeps anchor
    // columns strictly increasing. The end anchors may reach column 0 or n - 1, and max(low, high)
    // handles neighbours that leave no room.
    std::int64_t low = k == 0 ? 0 : std::int64_t(anchors[k - 1].x()) + 1;
    std::int64_t high = k + 1 == anchors.size() ? n - 1 : std::int64_t(anchors[k + 1].x()) - 1;
    const std::int64_t old = std::int64_t(anchors[k].x());
    const std::int64_t column = std::clamp<std::int64_t>(std::int64_t(std::floor(p.x())), low, std::max(low, high));
    anchors[k] = QPointF(double(column), clampRow(p.y()));
    // Columns the anchor left behind at an end of the anchored stretch keep their rows.
    touch(std::min(old, column), std::max(old, column));
    bendAround(k);
    redrawAnchors();
  }

  void refreshWireCost() {
    const ImageItem* source = nullptr;
    for (const ImageItem* image : images) {
      // The wire's costs come from the first non-empty 2-D bound image. They are rebuilt only when
      // that choice changes or the image was marked stale, and an empty array is used when there
      // is none.
      if (image && !image->isEmpty() && image->image().ndim() == 2) {
        source = image;
        break;
      }
    }
    if (source == wireSource && !wireStale) return;
    wireSource = source;
    wireStale = false;
    wire.setImage(source ? source->image() : NdArray());
  }

  void wireTo(const QPointF& p) {
    const std::vector<float>& r = rows[std::size_t(active)];
    const std::int64_t n = std::int64_t(r.size());
    const std::int64_t column = std::clamp<std::int64_t>(std::int64_t(std::floor(p.x())), 0, n - 1);
    refreshWireCost();
    // previewFirst is the preview's leftmost column, whichever side of the seed the pointer is on;
    // preview entry i belongs to column previewFirst + i.
    previewRows = wire.path(seedColumn, seedRow, column, clampRow(p.y()));
    previewFirst = std::min(seedColumn, column);
    QPainterPath path;
    for (std::size_t i = 0; i < previewRows.size(); ++i) {
      const QPointF q = samplePoint(std::size_t(previewFirst) + i, previewRows[i]);
      if (i == 0)
        path.moveTo(q);
      else
        path.lineTo(q);
    }
    // White dots stand out from every layer colour while the trace follows a boundary.
    QPen pen(QColor(255, 255, 255, 230), 2, Qt::DotLine);
    pen.setCosmetic(true);
    preview->setPen(pen);
    preview->setPath(path);
    preview->setVisible(true);
  }

  void commitWire(const QPointF& p) {
    // Recomputed first, so the commit uses the path to this exact press.
    wireTo(p);
    std::vector<float>& r = rows[std::size_t(active)];
    // The committed rows overwrite the curve.
    for (std::size_t i = 0; i < previewRows.size(); ++i) r[std::size_t(previewFirst) + i] = previewRows[i];
    touch(previewFirst, previewFirst + std::int64_t(previewRows.size()) - 1);
    const std::int64_t last = std::int64_t(r.size()) - 1;
    const std::int64_t column = std::clamp<std::int64_t>(std::int64_t(std::floor(p.x())), 0, last);
    seedColumn = column;
    // The next segment starts from the curve's row at the committed end, so successive presses
    // chain their segments.
    seedRow = r[std::size_t(column)];
    redrawCurve(std::size_t(active));
    emitEdit();
  }

  void endWire() {
    setIdle();
    active = -1;
    previewRows.clear();
    preview->setVisible(false);
  }

  // Mouse handling for the editors; false leaves the event to the view box (pan, zoom, menu).
  bool press(QGraphicsSceneMouseEvent* event) {
    // Only left presses start gestures, and only while an editor is chosen.
    if (event->button() != Qt::LeftButton || type == QLatin1String("None")) return false;
    const QPointF p = plot->vb()->mapToData(event->pos());
    if (type == QLatin1String("Liner")) {
      const int idx = pickCurve(p);
      if (idx < 0) return false;
      active = idx;
      begin(Gesture::Liner);
      editLast = -1;
      lastColumn = std::int64_t(p.x());
      lastRow = clampRow(p.y());
      // The press itself writes the column under it, so a click without a drag still edits one
      // column.
      linerTo(lastColumn, lastRow);
      return true;
    }
    if (type == QLatin1String("Anchors")) {
      const int hit = pickAnchor(p);
      if (hit >= 0) {
        dragAnchor = hit;
        begin(Gesture::AnchorDrag);
        editLast = -1;
        return true;
      }
      const int idx = pickCurve(p);
      if (idx < 0) return false;
      // The first press on a curve, or a press on a different curve, only places anchors; the next
      // press edits.
      if (idx != active || anchors.empty()) {
        placeAnchorsOn(idx);
        return true;
      }
      // A press beside the anchored curve adds an anchor there and drags it.
      const double column = std::floor(p.x());
      const auto at = std::lower_bound(anchors.begin(), anchors.end(), column,
                                       [](const QPointF& a, double c) { return a.x() < c; });
      // A press on a column that already has an anchor drags that anchor instead of adding a
      // second one there.
      if (at != anchors.end() && at->x() == column) {
        dragAnchor = int(at - anchors.begin());
      } else {
        dragAnchor = int(anchors.insert(at, QPointF(column, clampRow(p.y()))) - anchors.begin());
      }
      begin(Gesture::AnchorDrag);
      editLast = -1;
      dragAnchorTo(p);
      return true;
    }
    // Livewire: the first press on a curve starts a trace; later presses commit.
    if (gesture == Gesture::Wire) {
      commitWire(p);
      return true;
    }
    const int idx = pickCurve(p);
    if (idx < 0) return false;
    active = idx;
    begin(Gesture::Wire);
    editLast = -1;
    const std::vector<float>& r = rows[std::size_t(idx)];
    // The seed column is clamped to the curve, while the seed row is clamped to the image.
    seedColumn = std::clamp<std::int64_t>(std::int64_t(p.x()), 0, std::int64_t(r.size()) - 1);
    seedRow = clampRow(p.y());
    wireTo(p);
    return true;
  }

  bool move(const QPointF& pos) {
    const QPointF p = plot->vb()->mapToData(pos);
    switch (gesture) {
      case Gesture::Liner:
        linerTo(std::int64_t(std::floor(p.x())), clampRow(p.y()));
        return true;
      case Gesture::AnchorDrag:
        dragAnchorTo(p);
        return true;
      case Gesture::Wire:
        wireTo(p);
        return true;
      case Gesture::Idle:
        return false;
    }
    return false;
  }

  bool release(QGraphicsSceneMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return false;
    // Liner and anchor drags report once, on release. A livewire trace reports on each commit and
    // keeps going past the release.
    if (gesture == Gesture::Liner || gesture == Gesture::AnchorDrag) {
      emitEdit();
      endGesture();
      return true;
    }
    // The release of a livewire press is swallowed, so the view box does not act on it.
    return gesture == Gesture::Wire;
  }
};

// Range changes rescale the paths and the anchor squares, both of which depend on data units per
// pixel.
CurveEditorPlot::CurveEditorPlot(bool enableEditorMenu, QObject* parentWindow, QGraphicsItem* parent)
    : PlotItem(parent), parentWindow_(parentWindow), editorMenuEnabled_(enableEditorMenu),
      state_(std::make_unique<CurveEditorState>(this)) {
  setFlag(ItemIsFocusable);
  connect(vb(), &ViewBox::sigRangeChanged, this, [this] {
    state_->followScale();
    state_->redrawAnchors();
  });
}

CurveEditorPlot::~CurveEditorPlot() = default;

void CurveEditorPlot::setVolumeData(const NdArrayPtr& volume) { volume_ = volume; }

// The list replaces the previous one. Items not yet in the view box are added to it, and
// imageChanged is connected only for items not already bound, marking the wire's costs stale when
// its source image changes.
void CurveEditorPlot::set_added_items(const QList<ImageItem*>& items) {
  QList<QPointer<ImageItem>> kept;
  for (ImageItem* item : items) {
    if (!item) continue;
    if (!vb()->hasItem(item)) addItem(item);
    if (!state_->images.contains(item)) {
      connect(item, &ImageItem::imageChanged, this, [this, item] {
        if (item == state_->wireSource) state_->wireStale = true;
      });
    }
    kept.append(item);
  }
  state_->images = kept;
  state_->wireStale = true;
}

void CurveEditorPlot::set_added_items(ImageItem* item) { set_added_items(QList<ImageItem*>{item}); }

void CurveEditorPlot::set_curve(const std::vector<NdArray>& curves, const std::vector<CurvePen>& pens) {
  // Mismatched counts are refused whole, leaving the previous curves in place.
  if (curves.size() != pens.size()) {
    state_->logOnce(QStringLiteral("%1 curves with %2 pens refused").arg(curves.size()).arg(pens.size()));
    return;
  }
  std::vector<std::vector<float>> rows;
  rows.reserve(curves.size());
  for (const NdArray& curve : curves) {
    // A curve that is neither 1-D nor empty becomes an empty curve, so curve indices still match
    // the pens.
    if (curve.ndim() != 1 && !curve.empty()) {
      state_->logOnce(QStringLiteral("A curve of shape %1 drawn as empty: one row per column expected")
                          .arg(QString::fromStdString(shapeText(curve.shape()))));
      rows.emplace_back();
      continue;
    }
    rows.push_back(toRows(curve));
  }
  // The curves are only stored here; plot() draws them.
  state_->rows = std::move(rows);
  state_->pens = pens;
}

void CurveEditorPlot::setVolumeGCurves(const std::shared_ptr<const CurveRecord>& record) { record_ = record; }

void CurveEditorPlot::set_roi(double top, double bottom) {
  if (!std::isfinite(top) || !std::isfinite(bottom)) {
    state_->logOnce(QStringLiteral("A region of interest with a non-finite row ignored"));
    return;
  }
  // Stored only; redrawAll draws the lines.
  state_->roiSet = true;
  state_->roiTop = top;
  state_->roiBottom = bottom;
}

void CurveEditorPlot::plot() {
  CurveEditorState& s = *state_;
  // An edit in progress keeps its curve only while that curve still exists.
  if (s.active >= int(s.rows.size()) || (s.active >= 0 && !s.pens[std::size_t(s.active)].isVisible)) s.resetEdits();
  if (s.active >= 0 && !s.anchors.empty()) {
    // Anchors stay while the new curve still runs through them; otherwise they follow the new curve.
    const std::vector<float>& r = s.rows[std::size_t(s.active)];
    const bool onCurve = std::all_of(s.anchors.begin(), s.anchors.end(), [&](const QPointF& a) {
      const auto c = std::size_t(a.x());
      // A row within 1e-3 of the anchor counts as on the curve; a NaN row fails.
      return c < r.size() && std::abs(double(r[c]) - a.y()) < 1e-3;
    });
    if (!onCurve) s.placeAnchorsOn(s.active);
  }
  s.redrawAll();
}

void CurveEditorPlot::clear() {
  // Drops edits, curves and the ROI; redrawAll then removes every curve item.
  state_->resetEdits();
  state_->rows.clear();
  state_->pens.clear();
  state_->roiSet = false;
  state_->redrawAll();
}

void CurveEditorPlot::setEditorType(const QString& type) {
  // An unknown name is logged and ignored. Switching to a different editor discards the anchors
  // and any gesture in progress.
  for (const QString& known : kEditorTypes) {
    if (known.compare(type, Qt::CaseInsensitive) == 0) {
      if (known != state_->type) {
        state_->resetEdits();
        state_->type = known;
      }
      return;
    }
  }
  qCWarning(lcCurveEditor, "Unknown editor type %s ignored", qUtf8Printable(type));
}

QString CurveEditorPlot::editorType() const { return state_->type; }

void CurveEditorPlot::setEnableEditorMenu(bool enabled) { editorMenuEnabled_ = enabled; }

int CurveEditorPlot::curveCount() const { return int(state_->rows.size()); }

NdArray CurveEditorPlot::curve(int idx) const {
  if (idx < 0 || idx >= curveCount()) return NdArray();
  const std::vector<float>& r = state_->rows[std::size_t(idx)];
  return NdArray::fromVector<float>({std::int64_t(r.size())}, r);
}

const CurveItem* CurveEditorPlot::curveItem(int idx) const {
  if (idx < 0 || idx >= int(state_->items.size())) return nullptr;
  return state_->items[std::size_t(idx)];
}

QList<ImageItem*> CurveEditorPlot::addedImageItems() const {
  QList<ImageItem*> items;
  for (const QPointer<ImageItem>& item : state_->images)
    if (item) items.append(item.data());
  return items;
}

void CurveEditorPlot::addMenuEntries(QMenu* menu) {
  if (!editorMenuEnabled_) return;
  QMenu* editors = menu->addMenu(tr("Editor"));
  // Parented to the sub-menu and exclusive, so exactly the current type is ticked.
  auto* group = new QActionGroup(editors);
  for (const QString& type : kEditorTypes) {
    QAction* action = editors->addAction(type);
    action->setCheckable(true);
    action->setChecked(type == state_->type);
    group->addAction(action);
    // Picking the current type again does nothing; a change is applied and then reported through
    // sigCurveEditorTypeChanged.
    connect(action, &QAction::triggered, this, [this, type] {
      if (type == state_->type) return;
      setEditorType(type);
      guarded(lcCurveEditor(), "Reporting the editor type", [&] { emit sigCurveEditorTypeChanged(type); });
    });
  }
}

void CurveEditorPlot::keyPressEvent(QKeyEvent* event) {
  // Escape abandons the edit and rolls back a drag. The plot takes focus on each press on the view
  // box, so it receives this key.
  if (event->key() == Qt::Key_Escape) {
    state_->abandonEdits();
    event->accept();
    return;
  }
  PlotItem::keyPressEvent(event);
}

QVariant CurveEditorPlot::itemChange(GraphicsItemChange change, const QVariant& value) {
  // The filter is installed once the plot is in a scene, since a scene event filter needs both
  // items in the same scene.
  if (change == ItemSceneHasChanged && scene()) vb()->installSceneEventFilter(this);
  return PlotItem::itemChange(change, value);
}

bool CurveEditorPlot::sceneEventFilter(QGraphicsItem* watched, QEvent* event) {
  // Only events for the plot's own view box are handled.
  if (watched != vb()) return false;
  CurveEditorState& s = *state_;
  try {
    switch (event->type()) {
      case QEvent::GraphicsSceneMousePress: {
        auto* e = static_cast<QGraphicsSceneMouseEvent*>(event);
        setFocus(Qt::MouseFocusReason);
        // Unhandled presses fall through to the view box for panning, zooming and its menu.
        if (!s.press(e)) return false;
        e->accept();
        return true;
      }
      case QEvent::GraphicsSceneMouseMove:
        return s.move(static_cast<QGraphicsSceneMouseEvent*>(event)->pos());
      case QEvent::GraphicsSceneHoverMove:
        // Hover moves update a livewire preview with no button held, but are still passed on.
        if (s.gesture == CurveEditorState::Gesture::Wire) s.move(static_cast<QGraphicsSceneHoverEvent*>(event)->pos());
        return false;
      case QEvent::GraphicsSceneMouseRelease:
        return s.release(static_cast<QGraphicsSceneMouseEvent*>(event));
      case QEvent::GraphicsSceneMouseDoubleClick:
        // A double-click ends the trace: committed segments stay and the uncommitted preview is
        // dropped.
        if (s.gesture != CurveEditorState::Gesture::Wire) return false;
        s.endWire();
        return true;
      default:
        return false;
    }
  } catch (const std::exception& error) {
    qCWarning(lcCurveEditor, "Edit abandoned: %s", error.what());
    s.abandonEdits();
    return true;
  }
}

}  // namespace varnel
