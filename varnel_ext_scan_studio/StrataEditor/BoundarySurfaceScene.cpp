#include "varnel_ext_scan_studio/StrataEditor/BoundarySurfaceScene.h"

#include <vtkCamera.h>
#include <vtkCellArray.h>
#include <vtkCommand.h>
#include <vtkLight.h>
#include <vtkLightCollection.h>
#include <vtkLookupTable.h>
#include <vtkMath.h>
#include <vtkMatrix4x4.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRendererCollection.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "host/core/NdArray.h"
#include "host/core/Parallel.h"
#include "varnel_ext_scan_studio/StrataEditor/BytesPrint.h"
#include "varnel_ext_scan_studio/StrataEditor/SurfaceFromImage.h"

namespace scan_studio {

std::uint64_t BoundarySurfaceScene::heightsPrint(const varnel::NdArray& heights) {
  Fingerprint print{0x9e3779b97f4a7c15ULL ^ static_cast<std::uint64_t>(heights.dtype())};
  for (std::int64_t d : heights.shape()) print.mix(static_cast<std::uint64_t>(d));
  mixBytes(print, heights.bytes(), heights.byteSize());
  return print.h;
}


bool BoundarySurfaceScene::holds(vtkPolyDataMapper* mapper, const Made& made, std::uint64_t print) {
  auto* shown = vtkPolyData::SafeDownCast(mapper->GetInput());
  return shown && shown == made.surface && shown->GetMTime() == made.time && print == made.print;
}

void BoundarySurfaceScene::putSurface(GridSurfaceMapper* mapper, SurfaceArrays arrays, std::uint64_t print,
                                      Made& made) {
  vtkSmartPointer<vtkPolyData> shown = vtkPolyData::SafeDownCast(mapper->GetInput());
  if (!shown) {
    shown = vtkSmartPointer<vtkPolyData>::New();
    mapper->SetInputData(shown);
  }
  const std::array<double, 6> bounds = arrays.bounds;
  putSurfaceArrays(shown, std::move(arrays));
  // The camera fit asks for the bounds next: known from the arrays, they
  // need no pass over every quad here.
  mapper->setInputBounds(bounds);
  made = Made{shown, shown->GetMTime(), print};
}

namespace {

// What of the surface the mapper draws surfaceArrays may keep for `heights`.
SurfaceQuads heldQuads(vtkPolyDataMapper* mapper, const varnel::NdArray& heights) {
  auto* shown = vtkPolyData::SafeDownCast(mapper->GetInput());
  if (!shown || heights.ndim() != 2) return {};
  return quadsOf(shown, heights.dim(0), heights.dim(1));
}

}  // namespace

BoundarySurfaceScene::BoundarySurfaceScene() {
  startObserver_ = renderer_->AddObserver(vtkCommand::StartEvent, this, &BoundarySurfaceScene::beforeRender);
  endObserver_ = renderer_->AddObserver(vtkCommand::EndEvent, this, &BoundarySurfaceScene::afterRender);
  renderer_->SetBackground(0.17, 0.17, 0.17);
  slabActor_->SetMapper(slabMapper_);
  slabMapper_->setBandRows(kBandRows);
  interpActor_->SetMapper(interpMapper_);
  interpActor_->GetProperty()->SetOpacity(0.5);
  renderer_->AddActor(slabActor_);
  renderer_->AddActor(interpActor_);
}

BoundarySurfaceScene::~BoundarySurfaceScene() {
  owner_.check("BoundarySurfaceScene::~BoundarySurfaceScene");
  restoreWindow();
  // The renderer may outlive the scene in a render window.
  renderer_->RemoveObserver(startObserver_);
  renderer_->RemoveObserver(endObserver_);
}

std::vector<GridSurfaceMapper*> BoundarySurfaceScene::visibleMappers() const {
  std::vector<GridSurfaceMapper*> mappers;
  if (slabActor_->GetVisibility()) mappers.push_back(slabMapper_);
  for (const auto& entry : layers_)
    if (entry.second.actor->GetVisibility()) mappers.push_back(entry.second.mapper);
  return mappers;
}

namespace {

int strideIndex(int stride) { return std::bit_width(static_cast<unsigned>(stride)) - 1; }

}  // namespace

std::uint64_t BoundarySurfaceScene::sceneState() const {
  Fingerprint print{0x9e3779b97f4a7c15ULL};
  const auto mix = [&print](std::uint64_t v) { print.mix(v); };
  const auto mixDoubles = [&mix](const double* v, int n) {
    for (int i = 0; i < n; ++i) mix(std::bit_cast<std::uint64_t>(v[i]));
  };
  vtkCamera* camera = renderer_->GetActiveCamera();
  mixDoubles(camera->GetPosition(), 3);
  mixDoubles(camera->GetFocalPoint(), 3);
  mixDoubles(camera->GetViewUp(), 3);
  const double lens[2] = {camera->GetViewAngle(), camera->GetParallelScale()};
  mixDoubles(lens, 2);
  mix(static_cast<std::uint64_t>(camera->GetParallelProjection()));
  // The viewport's size, background and lights: a picture drawn in pieces
  // is of one of each.
  const int* size = renderer_->GetSize();
  mix(static_cast<std::uint64_t>(size[0]) << 32 | static_cast<std::uint32_t>(size[1]));
  mixDoubles(renderer_->GetBackground(), 3);
  mixDoubles(renderer_->GetAmbient(), 3);
  vtkLightCollection* lights = renderer_->GetLights();
  lights->InitTraversal();
  // Their values: a render moves the modification time of some.
  while (vtkLight* light = lights->GetNextItem()) {
    mix(reinterpret_cast<std::uintptr_t>(light));
    mixDoubles(light->GetPosition(), 3);
    mixDoubles(light->GetFocalPoint(), 3);
    mixDoubles(light->GetDiffuseColor(), 3);
    const double more[3] = {light->GetIntensity(), light->GetConeAngle(), light->GetExponent()};
    mixDoubles(more, 3);
    mix(static_cast<std::uint64_t>(light->GetSwitch()) << 8 | static_cast<std::uint64_t>(light->GetLightType()) << 1 |
        static_cast<std::uint64_t>(light->GetPositional()));
  }
  // A change of data, colour, table or range moves the modification times.
  const auto mixSurface = [&](vtkActor* actor, vtkMapper* mapper) {
    mix(static_cast<std::uint64_t>(actor->GetVisibility()));
    if (!actor->GetVisibility()) return;
    mix(actor->GetMTime());
    mix(mapper->GetMTime());
    vtkDataObject* input = mapper->GetInputDataObject(0, 0);
    mix(reinterpret_cast<std::uintptr_t>(input));
    mix(input ? input->GetMTime() : 0);
  };
  mixSurface(slabActor_, slabMapper_);
  mixSurface(interpActor_, interpMapper_);
  for (const auto& entry : layers_) mixSurface(entry.second.actor, entry.second.mapper);
  return print.h == 0 ? 1 : print.h;
}

bool BoundarySurfaceScene::showsWhatWasDrawn() const {
  owner_.check("BoundarySurfaceScene::showsWhatWasDrawn");
  return drawnState_ != 0 && sceneState() == drawnState_;
}

double BoundarySurfaceScene::rateAt(int stride) const {
  const int at = strideIndex(stride);
  const int count = static_cast<int>(drawRate_.size());
  for (int coarser = at, halvings = 0; coarser < count; ++coarser, ++halvings)
    if (drawRate_[coarser] > 0) return std::ldexp(drawRate_[coarser], -halvings);
  for (int finer = at - 1; finer >= 0; --finer)
    if (drawRate_[finer] > 0) return drawRate_[finer];
  return 8000.0;
}

double BoundarySurfaceScene::drawMs(const Piece& piece, int stride) const {
  const double ms = piece.mapper->bandTrianglesAt(piece.band, stride) / rateAt(stride);
  return piece.mapper->bandDrawnAt(piece.band, stride) ? ms : ms * buildFactor_;
}

double BoundarySurfaceScene::drawMs(GridSurfaceMapper* mapper, int stride) const {
  double ms = 0.0;
  for (int band = 0, bands = mapper->bandCount(); band < bands; ++band) ms += drawMs(Piece{mapper, band}, stride);
  return ms;
}

double BoundarySurfaceScene::surfacesMs(const std::vector<GridSurfaceMapper*>& mappers, int stride) const {
  double ms = 0.0;
  for (GridSurfaceMapper* mapper : mappers) {
    const int at = std::max(stride, mapper->screenStride());
    ms += mapper->trianglesAt(at) / rateAt(at);
  }
  return ms;
}

double BoundarySurfaceScene::pieceCostMs(double drawCallsMs) const { return drawCallsMs * (1.0 + pieceFill_); }

double BoundarySurfaceScene::frameCostMs(const std::vector<GridSurfaceMapper*>& mappers, int stride) const {
  return frameMs_ + surfacesMs(mappers, stride);
}

int BoundarySurfaceScene::restAimOf(const std::vector<GridSurfaceMapper*>& mappers) const {
  // The picture is drawn in pieces of a rest step each, so that a machine
  // without a load reaches the screen's detail however many surfaces there
  // are. Past kRestFrameSteps steps (a load, most likely) the rest would keep
  // the machine busy too long for a picture the next input may well replace.
  int aim = 1;
  while (aim < kCoarsest && pieceCostMs(surfacesMs(mappers, aim)) > kRestFrameSteps * restStepMs_) aim *= 2;
  return aim;
}

void BoundarySurfaceScene::setClock(std::shared_ptr<FrameClock> clock) {
  owner_.check("BoundarySurfaceScene::setClock");
  clock_ = std::move(clock);
  slabMapper_->setClock(clock_);
  for (const auto& entry : layers_) entry.second.mapper->setClock(clock_);
}

void BoundarySurfaceScene::drawFullDetailNext() {
  owner_.check("BoundarySurfaceScene::drawFullDetailNext");
  fullFor_ = sceneState();
  restAimKept_ = false;
  pieceFrom_ = 0;
}

bool BoundarySurfaceScene::stopRest() {
  owner_.check("BoundarySurfaceScene::stopRest");
  const bool owed = fullFor_ != 0 && sceneState() == shownState_;
  fullFor_ = 0;
  return owed;
}

void BoundarySurfaceScene::warmLayerShader() {
  warming_ = false;
  if (layerShaderBuilt_) return;
  for (GridSurfaceMapper* mapper : drawing_) {
    if (mapper == slabMapper_.Get()) continue;
    layerShaderBuilt_ = true;  // a layer surface is drawn anyway
    return;
  }
  vtkPolyData* slab = slabMapper_->GetInput();
  if (!slabActor_->GetVisibility() || !slab || slab->GetNumberOfPolys() == 0) return;
  // A thousandth of a grid square, below the slab surface's lowest point:
  // no pixel of it shows; left out of the bounds, it leaves the clipping
  // range as the other frames have it.
  const double* bounds = slabMapper_->GetBounds();
  const double x = 0.5 * (bounds[0] + bounds[1]), y = 0.5 * (bounds[2] + bounds[3]), z = bounds[4] - 1.0;
  vtkNew<vtkPoints> points;
  for (const auto& [dx, dy] : {std::pair{0.0, 0.0}, {1e-3, 0.0}, {1e-3, 1e-3}, {0.0, 1e-3}})
    points->InsertNextPoint(x + dx, y + dy, z);
  vtkNew<vtkCellArray> quad;
  const vtkIdType corners[4] = {0, 1, 2, 3};
  quad->InsertNextCell(4, corners);
  vtkNew<vtkPolyData> tiny;
  tiny->SetPoints(points);
  tiny->SetPolys(quad);
  warmMapper_->SetInputData(tiny);
  warmMapper_->ScalarVisibilityOff();
  warmActor_->SetMapper(warmMapper_);
  warmActor_->SetUseBounds(false);
  renderer_->AddActor(warmActor_);
  warming_ = true;
}

int BoundarySurfaceScene::screenStride(GridSurfaceMapper* mapper) const {
  owner_.check("BoundarySurfaceScene::screenStride");
  vtkPolyData* surface = mapper->GetInput();
  vtkRenderWindow* window = renderer_->GetRenderWindow();
  if (!surface || surface->GetNumberOfPoints() == 0 || !window) return 1;
  const int* size = renderer_->GetSize();
  if (size[0] <= 0 || size[1] <= 0) return 1;
  vtkMatrix4x4* toClip =
      renderer_->GetActiveCamera()->GetCompositeProjectionTransformMatrix(renderer_->GetTiledAspectRatio(), -1, 1);
  // A point's pixel; false when it lies at or behind the camera.
  const auto pixel = [&](double x, double y, double z, double at[2]) {
    const double world[4] = {x, y, z, 1.0};
    double clip[4];
    toClip->MultiplyPoint(world, clip);
    if (clip[3] <= 1e-9) return false;
    at[0] = 0.5 * (clip[0] / clip[3] + 1.0) * size[0];
    at[1] = 0.5 * (clip[1] / clip[3] + 1.0) * size[1];
    return true;
  };
  // A grid square is largest on screen where the surface is nearest the
  // camera, at a corner of its bounds (depth is linear across the box).
  const double* b = mapper->GetBounds();
  if (!vtkMath::AreBoundsInitialized(b)) return 1;
  double widest = 0.0;
  for (int corner = 0; corner < 8; ++corner) {
    const bool high[3] = {(corner & 1) != 0, (corner & 2) != 0, (corner & 4) != 0};
    const double x = b[high[0] ? 1 : 0], y = b[high[1] ? 3 : 2], z = b[high[2] ? 5 : 4];
    double at[2], alongRow[2], alongColumn[2];
    // One square inward, along each axis of the grid.
    if (!pixel(x, y, z, at) || !pixel(x + (high[0] ? -1.0 : 1.0), y, z, alongRow) ||
        !pixel(x, y + (high[1] ? -1.0 : 1.0), z, alongColumn))
      return 1;
    widest = std::max({widest, std::hypot(alongRow[0] - at[0], alongRow[1] - at[1]),
                       std::hypot(alongColumn[0] - at[0], alongColumn[1] - at[1])});
  }
  int stride = 1;
  while (stride < kCoarsest && 2.0 * stride * widest <= kMostPixelsPerSquare) stride *= 2;
  return stride;
}

void BoundarySurfaceScene::restoreWindow() {
  if (unswapped_) unswapped_->SwapBuffersOn();
  unswapped_ = nullptr;
  for (const vtkWeakPointer<vtkRenderer>& other : silenced_)
    if (other) other->DrawOn();
  silenced_.clear();
}

void BoundarySurfaceScene::drawAsPiece(bool first, bool last) {
  // The first piece clears the framebuffer; the others draw onto its colours
  // and depths as the earlier ones left them. (Not erasing at all would skip
  // the clear's setting of the depth test too.)
  renderer_->SetPreserveColorBuffer(!first);
  renderer_->SetPreserveDepthBuffer(!first);
  vtkRenderWindow* window = renderer_->GetRenderWindow();
  if (last || !window) return;
  // Not copied to the picture shown: the window keeps the last complete one.
  if (window->GetSwapBuffers()) {
    window->SwapBuffersOff();
    unswapped_ = window;
  }
  // Renderers drawn over this one (the orientation marker) draw with the
  // last piece only: each clears the depths of its viewport, and blends anew
  // over what it drew before.
  vtkRendererCollection* renderers = window->GetRenderers();
  renderers->InitTraversal();
  while (vtkRenderer* other = renderers->GetNextItem()) {
    if (other == renderer_.Get() || !other->GetDraw()) continue;
    other->DrawOff();
    silenced_.emplace_back(other);
  }
}

void BoundarySurfaceScene::beforeRender() {
  owner_.check("BoundarySurfaceScene::beforeRender");
  // What the last piece changed of the window is its own again.
  restoreWindow();
  // The camera or a surface changed since the view came to rest: the frames
  // keep to the frame budget again. A rest is drawn in pieces only over the
  // picture shown (a change not drawn yet is, at once, within the budget).
  const std::uint64_t state = sceneState();
  if (fullFor_ != 0 && (state != fullFor_ || (pieceFrom_ == 0 && state != shownState_))) fullFor_ = 0;
  const bool atRest = fullFor_ != 0;
  drawnState_ = state;
  drawing_ = visibleMappers();
  // Each surface changed since the last frame is read again (its bands'
  // contents compared with what their buffers hold), side by side.
  GridSurfaceMapper::syncAll(drawing_);
  for (GridSurfaceMapper* mapper : drawing_) mapper->setScreenStride(screenBound_ ? screenStride(mapper) : 1);
  warmLayerShader();
  // The surfaces' strides at an aim, each no finer than the screen shows it.
  const auto capped = [](GridSurfaceMapper* mapper, int stride) { return std::max(stride, mapper->screenStride()); };
  // The aim: coarser while over budget by a quarter; finer once the finer
  // stride fits. The gap between the two keeps the stride from flickering with the load.
  if (!atRest) {
    while (stride_ < kCoarsest && frameCostMs(drawing_, stride_) > 1.25 * budgetMs_) stride_ *= 2;
    while (stride_ > 1 && frameCostMs(drawing_, stride_ / 2) <= budgetMs_) stride_ /= 2;
  }
  // At rest every surface aims at the finest stride the screen shows, unless
  // the picture of them all would take longer than a rest may: then at the
  // finest that does not. The aim is decided at the rest's first frame and
  // kept through it: rates that a load moves from frame to frame would
  // otherwise move it, each move building the surfaces anew.
  restFrame_ = atRest;
  if (!atRest)
    restAim_ = 1;
  else if (!restAimKept_)
    restAim_ = restAimOf(drawing_);
  restAimKept_ = atRest;
  // The frame is planned band by band (see GridSurfaceMapper): an edit
  // rebuilds the bands it touched only, and a surface too large to build
  // within one frame is built a few bands a frame.
  std::vector<Piece> pieces;
  std::vector<int> aims;
  // At rest no band aims coarser than the picture it replaces shows it,
  // while its buffers hold that still (rates learnt under a passing load
  // would otherwise turn a sharp picture coarse): drawing from them builds
  // nothing. A band timed ahead of the picture was not shown so.
  for (GridSurfaceMapper* mapper : drawing_) {
    const int aim = capped(mapper, atRest ? restAim_ : stride_);
    for (int band = 0, bands = mapper->bandCount(); band < bands; ++band) {
      const int shown = mapper->lastDrawn(band).stride;
      const bool probed = mapper == probed_.mapper && band == probed_.band;
      const bool finerShown = atRest && !probed && shown < aim && shown >= mapper->screenStride() &&
                              mapper->bandDrawnAt(band, shown);
      pieces.push_back(Piece{mapper, band});
      aims.push_back(finerShown ? shown : aim);
    }
  }
  std::size_t from = 0, to = pieces.size();
  probing_ = atRest && probeOwed_ && pieceFrom_ == 0 && planProbe(pieces, aims, from, to);
  const double ms = probing_ ? pieceCostMs(drawMs(pieces[from], aims[from]))
                    : atRest ? planRestPiece(pieces, aims, from, to)
                             : planMotionFrame(pieces, aims);
  predictedMs_ = ms;
  // Each surface draws the bands of the frame's pieces.
  for (std::size_t k = 0, first = 0; k <= pieces.size(); ++k) {
    if (k < pieces.size() && pieces[k].mapper == pieces[first].mapper) continue;
    if (first < pieces.size()) {
      const auto band = [&](std::size_t at) {
        return static_cast<int>(std::clamp(at, first, k) - first);
      };
      pieces[first].mapper->setDrawnBands(band(from), band(to));
    }
    first = k;
  }
  // Not shown: a piece before the last, or a frame after the picture that
  // only builds the buffers of hidden layers.
  pieceTo_ = to;
  pieceCount_ = pieces.size();
  piece_ = probing_ || (atRest && (to < pieces.size() || (from > 0 && from == to)));
  partial_ = probing_ || (atRest && (from > 0 || to < pieces.size()));
  drawAsPiece(!atRest || from == 0 || probing_, !piece_);
  // The bands' surfaces made side by side ahead of the render.
  std::vector<std::pair<GridSurfaceMapper*, int>> bands;
  for (std::size_t k = from; k < to; ++k) bands.emplace_back(pieces[k].mapper, pieces[k].band);
  for (LayerSurface* layer : warmingLayers_)
    for (int band = 0, count = layer->mapper->bandCount(); band < count; ++band) bands.emplace_back(layer->mapper, band);
  GridSurfaceMapper::makeBandSurfaces(bands);
  renderStart_ = clock_->nowMs();
}

double BoundarySurfaceScene::planRestPiece(const std::vector<Piece>& pieces, const std::vector<int>& aims,
                                           std::size_t& from, std::size_t& to) {
  // The picture at rest is drawn in pieces, each a frame of a few bands at
  // their aim within the rest step, into a framebuffer that keeps its
  // colours and depths between them; the window shows it once complete.
  // A band that alone takes longer is a piece of its own. After the
  // picture, a frame at rest only builds what hidden layers need.
  refine_ = false;
  from = std::min(pieceFrom_, pieces.size());
  double draws = 0.0;
  const auto plan = [&](double mostMs) {
    draws = 0.0;
    for (to = from; to < pieces.size(); ++to) {
      const double cost = drawMs(pieces[to], aims[to]);
      if (to > from && pieceCostMs(draws + cost) > mostMs) break;
      draws += cost;
    }
  };
  // The whole picture in one frame costs at least a frame: it fills the
  // pixels of every surface.
  const auto wholeMs = [&] { return std::max(pieceCostMs(draws), frameMs_ + draws); };
  const auto whole = [&] { return from == 0 && to == pieces.size(); };
  plan(restStepMs_);
  // A first piece goes by rates a calmer machine may have left, a load
  // having come since: it takes half the step, and its own times plan the
  // others.
  if (from == 0 && !(whole() && wholeMs() <= restStepMs_)) plan(restStepMs_ / 2.0);
  if (whole())
    for (; to > from + 1 && wholeMs() > restStepMs_; --to) draws -= drawMs(pieces[to - 1], aims[to - 1]);
  double ms = whole() ? wholeMs() : pieceCostMs(draws);
  for (std::size_t k = from; k < to; ++k) pieces[k].mapper->setBandStride(pieces[k].band, aims[k]);
  // The picture complete with this frame: room left builds the buffers of
  // hidden layers the next switch would show.
  warmingLayers_.clear();
  if (to < pieces.size()) return ms;
  for (const auto& [layer, stride] : unwarmedLayers()) {
    const double cost = drawMs(layer->mapper, stride);
    if ((to > from || !warmingLayers_.empty()) && ms + cost > restStepMs_) break;
    ms += cost;
    layer->mapper->setStride(stride);
    layer->mapper->setDrawnBands(0, std::numeric_limits<int>::max());
    // At the focal point: inside the view, where no culler drops it.
    layer->warm->SetPosition(renderer_->GetActiveCamera()->GetFocalPoint());
    renderer_->AddActor(layer->warm);
    warmingLayers_.push_back(layer);
  }
  return ms;
}

bool BoundarySurfaceScene::planProbe(const std::vector<Piece>& pieces, std::vector<int>& aims, std::size_t& from,
                                     std::size_t& to) {
  // A capped rest draws coarser than the strides whose rates capped it, and
  // those keep what a load left (at best the best seen, itself a load's in a
  // process that started under one): tried again, the cap would stay for
  // good. So the try first times one band, alone and not shown, at the
  // finest stride the screen shows it, from its buffers where they hold it:
  // the picture's aim is then decided by the machine as it is now. A band
  // the picture keeps finer than the cap is timed again rather than another
  // built: tries under a load leave the cap as it is.
  std::size_t probe = pieces.size();
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const int finest = pieces[k].mapper->screenStride();
    if (finest >= restAim_) continue;
    if (probe == pieces.size()) probe = k;
    if (pieces[k].mapper->bandDrawnAt(pieces[k].band, finest)) {
      probe = k;
      break;
    }
  }
  refine_ = false;
  warmingLayers_.clear();
  if (probe == pieces.size()) {
    probeOwed_ = false;
    return false;
  }
  from = probe;
  to = probe + 1;
  aims[probe] = pieces[probe].mapper->screenStride();
  pieces[probe].mapper->setBandStride(pieces[probe].band, aims[probe]);
  probed_ = pieces[probe];
  return true;
}

double BoundarySurfaceScene::planMotionFrame(const std::vector<Piece>& pieces, const std::vector<int>& aims) {
  const double budget = budgetMs_;
  // Each band first at what costs little: the aim when its buffers hold it,
  // else a coarser stride they hold, else the finest coarser one whose
  // building takes a small share of the budget.
  const double share = budget / (4.0 * static_cast<double>(std::max<std::size_t>(pieces.size(), 1)));
  std::vector<int> strides;
  double ms = frameMs_;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    const Piece& piece = pieces[k];
    int stride = aims[k];
    if (!piece.mapper->bandDrawnAt(piece.band, stride)) {
      int held = 0;
      for (int coarser = 2 * aims[k]; coarser <= kCoarsest && !held; coarser *= 2)
        if (piece.mapper->bandDrawnAt(piece.band, coarser)) held = coarser;
      if (held) {
        stride = held;
      } else {
        while (stride < kCoarsest && drawMs(piece, stride) > share) stride *= 2;
      }
    }
    strides.push_back(stride);
    ms += drawMs(piece, stride);
  }
  // Then as many as fit, in drawing order, at the aim. Building keeps a
  // quarter of the budget spare: its pace is the least certain (the first
  // frames of a process build slowest), and copying the picture to the
  // window still follows the render. When not even one fits so, one goes
  // within the tolerance the aim itself keeps.
  const auto upgrade = [&](std::size_t k, double most) {
    const double more = drawMs(pieces[k], aims[k]) - drawMs(pieces[k], strides[k]);
    if (strides[k] == aims[k] || ms + more > most) return false;
    ms += more;
    strides[k] = aims[k];
    return true;
  };
  bool upgraded = false;
  for (std::size_t k = 0; k < pieces.size(); ++k) upgraded = upgrade(k, 0.75 * budget) || upgraded;
  // When none fits beside the others at the aim, one is built in a frame
  // that draws others from coarser buffers they still hold: two frames
  // within the budget rather than one over it.
  for (std::size_t k = 0; k < pieces.size() && !upgraded; ++k) {
    if (strides[k] == aims[k]) continue;
    double planned = ms + drawMs(pieces[k], aims[k]) - drawMs(pieces[k], strides[k]);
    std::vector<std::pair<std::size_t, int>> coarser;
    for (std::size_t j = 0; j < pieces.size() && planned > 0.75 * budget; ++j) {
      if (j == k || strides[j] != aims[j]) continue;
      for (int held = 2 * aims[j]; held <= kCoarsest; held *= 2) {
        if (!pieces[j].mapper->bandDrawnAt(pieces[j].band, held)) continue;
        planned -= drawMs(pieces[j], aims[j]) - drawMs(pieces[j], held);
        coarser.emplace_back(j, held);
        break;
      }
    }
    if (planned > 0.75 * budget) continue;
    for (const auto& [j, held] : coarser) strides[j] = held;
    strides[k] = aims[k];
    ms = planned;
    upgraded = true;
  }
  for (std::size_t k = 0; k < pieces.size() && !upgraded; ++k) upgraded = upgrade(k, 1.25 * budget);
  // Not even that (paces learnt on a loaded machine): the first band still
  // coarser goes anyway, one band over the budget, else it would stay
  // coarser than the aim for good.
  for (std::size_t k = 0; k < pieces.size() && !upgraded; ++k)
    upgraded = upgrade(k, std::numeric_limits<double>::infinity());
  // Another frame helps only while this one builds buffers: otherwise the
  // next would be planned the same.
  bool builds = false;
  refine_ = false;
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    pieces[k].mapper->setBandStride(pieces[k].band, strides[k]);
    builds = builds || !pieces[k].mapper->bandDrawnAt(pieces[k].band, strides[k]);
    refine_ = refine_ || strides[k] != aims[k];
  }
  refine_ = refine_ && builds;
  warmingLayers_.clear();
  return ms;
}

void BoundarySurfaceScene::afterRender() {
  owner_.check("BoundarySurfaceScene::afterRender");
  // The pixels are filled after the draw calls return: wait for them, so
  // the time measured is the frame's.
  if (vtkRenderWindow* window = renderer_->GetRenderWindow()) window->WaitForCompletion();
  const double ms = clock_->nowMs() - renderStart_;
  // Per stride, the triangles and milliseconds of surfaces drawn from built
  // buffers; and of those that built theirs, the milliseconds taken and
  // those drawing alone would have taken at a measured rate.
  std::array<double, 7> drawnTriangles{}, drawnMs{};
  double builtMs = 0, builtDrawMs = 0, builtTriangles = 0;
  double drawCallsMs = 0;
  for (GridSurfaceMapper* mapper : drawing_) {
    for (int band = 0, bands = mapper->bandCount(); band < bands; ++band) {
      const GridSurfaceMapper::Drawn& last = mapper->lastDrawn(band);
      const int at = strideIndex(last.stride);
      drawCallsMs += last.ms;
      if (!last.built) {
        drawnTriangles[at] += last.triangles;
        drawnMs[at] += last.ms;
      } else if (drawRate_[at] > 0) {
        builtTriangles += last.triangles;
        builtMs += last.ms;
        builtDrawMs += last.triangles / drawRate_[at];
      }
    }
  }
  // Draws of few triangles say more about fixed costs than about throughput.
  // A slower frame counts at once, a faster one a little: the predictions
  // stay near the slow frames of a machine whose load comes and goes.
  constexpr double kFewTriangles = 100000.0;
  // A frame at rest measures the machine as it is now: what it sees
  // replaces what was learnt, so a load that has gone caps no later rest
  // (and one that came does at the next).
  const bool now = restFrame_;
  const auto learn = [now](double& value, double seen, bool worse) {
    value += (now ? 1.0 : worse ? 0.5 : 0.2) * (seen - value);
  };
  const auto learnRate = [&learn](double& rate, double seen) {
    if (rate > 0)
      learn(rate, seen, seen < rate);
    else
      rate = seen;
  };
  // Enough triangles to time, though not to predict larger draws by: the
  // pace against the best seen at the same stride.
  constexpr double kTimedTriangles = 10000.0;
  std::size_t most = drawRate_.size();
  for (std::size_t at = 0; at < drawRate_.size(); ++at) {
    if (drawnTriangles[at] < kTimedTriangles || drawnMs[at] <= 0.0) continue;
    const double rate = drawnTriangles[at] / drawnMs[at];
    learnRate(paceRate_[at], rate);
    paceBest_[at] = std::max(paceBest_[at], paceRate_[at]);
    if (most == drawRate_.size() || drawnTriangles[at] > drawnTriangles[most]) most = at;
    // A band timed alone is what a capped rest has to decide by: it counts
    // however few its triangles.
    if (drawnTriangles[at] < (probing_ ? kTimedTriangles : kFewTriangles)) continue;
    learnRate(drawRate_[at], rate);
    bestRate_[at] = std::max(bestRate_[at], drawRate_[at]);
  }
  // A load slows every stride alike, and those not drawn since keep the
  // rates it left: at rest, a frame too slow for the rest step at those
  // would never be drawn to learn them anew. Each is taken to be at least as
  // near its best as the pace of the stride drawn most is to its own.
  if (most < drawRate_.size()) {
    const double pace = paceRate_[most] / paceBest_[most];
    for (std::size_t at = 0; at < drawRate_.size(); ++at)
      if (drawnTriangles[at] < kFewTriangles) drawRate_[at] = std::max(drawRate_[at], pace * bestRate_[at]);
  }
  if (builtTriangles >= kFewTriangles && builtDrawMs > 0.0) {
    const double factor = std::max(1.0, builtMs / builtDrawMs);
    learn(buildFactor_, factor, factor > buildFactor_);
  }
  // Hidden layers are built shrunk to a point: they fill no pixel.
  const double shownCallsMs = drawCallsMs;
  for (LayerSurface* layer : warmingLayers_) {
    drawCallsMs += layer->mapper->lastDrawn().ms;
    // Out of the renderer's list only: RemoveActor would release the
    // graphics resources of its mapper, the layer's, just built.
    renderer_->GetViewProps()->RemoveItem(layer->warm);
    layer->warm->RemoveConsumer(renderer_);
  }
  // Beside its draw calls, a frame of the whole picture fills the pixels of
  // every surface; a piece those of its bands only.
  if (!drawing_.empty() && ms > 0.0) {
    const double rest = std::max(0.0, ms - drawCallsMs);
    if (!partial_) {
      learn(frameMs_, rest, rest > frameMs_);
    } else if (shownCallsMs > 0.0) {
      const double fill = rest / shownCallsMs;
      learn(pieceFill_, fill, fill > pieceFill_);
    }
  }
  if (warming_) {
    renderer_->RemoveActor(warmActor_);
    warmMapper_->SetInputData(nullptr);
    layerShaderBuilt_ = true;
  }
  // As the render left it: VTK's first draw of a prop may modify it.
  if (!piece_) shownState_ = sceneState();
  // The band timed (once more from its buffers if it built them): the
  // picture follows from its first piece at an aim decided anew.
  if (probing_) {
    probeOwed_ = probed_.mapper->lastDrawn(probed_.band).built;
    drewFull_ = restCapped_ = false;
    pieceFrom_ = 0;
    restAimKept_ = false;
    drawing_.clear();
    if (refineRequest_) refineRequest_();
    return;
  }
  // Pieces of the rest's picture still to draw: the next frame, at once.
  if (restFrame_ && pieceTo_ < pieceCount_) {
    drewFull_ = restCapped_ = false;
    pieceFrom_ = pieceTo_;
    drawing_.clear();
    warmingLayers_.clear();
    if (refineRequest_) refineRequest_();
    return;
  }
  pieceFrom_ = restFrame_ ? pieceTo_ : 0;
  probed_ = Piece{nullptr, 0};
  drewFull_ = std::all_of(drawing_.begin(), drawing_.end(), [this](GridSurfaceMapper* mapper) {
    return mapper->lastDrawn().stride <= std::max(restAim_, mapper->screenStride());
  });
  restCapped_ = drewFull_ && std::any_of(drawing_.begin(), drawing_.end(), [](GridSurfaceMapper* mapper) {
    return mapper->lastDrawn().stride > mapper->screenStride();
  });
  if (drewFull_) fullFor_ = 0;
  // The times of this frame lift the cap: the machine is faster than the
  // rates it was planned by (a load has gone).
  const bool finerFits = restCapped_ && restAimOf(drawing_) < restAim_;
  drawing_.clear();
  const bool warmMore = !warmingLayers_.empty() && !unwarmedLayers().empty();
  warmingLayers_.clear();
  if (refine_ && refineRequest_) {
    refineRequest_();
  } else if (!drewFull_ && restRequest_) {
    restRequest_();
  } else if ((finerFits || warmMore) && refineRequest_) {
    // Still at rest for the next frame, which aims finer or builds the next few.
    fullFor_ = drawnState_;
    restAimKept_ = !finerFits;
    if (finerFits) pieceFrom_ = 0;
    refineRequest_();
  } else if (restCapped_ && restRequest_) {
    // Tried again at a later rest, which times the machine first.
    probeOwed_ = true;
    restRequest_();
  } else if (drewFull_ && fullDetailDrawn_) {
    fullDetailDrawn_();
  }
}

std::vector<std::pair<BoundarySurfaceScene::LayerSurface*, int>> BoundarySurfaceScene::hiddenLayerAims() {
  owner_.check("BoundarySurfaceScene::hiddenLayerAims");
  std::vector<std::pair<LayerSurface*, int>> hidden;
  for (auto& entry : layers_) {
    LayerSurface& layer = entry.second;
    vtkPolyData* surface = layer.mapper->GetInput();
    if (layer.actor->GetVisibility() || !surface || surface->GetNumberOfPolys() == 0) continue;
    layer.mapper->setScreenStride(screenBound_ ? screenStride(layer.mapper) : 1);
    hidden.emplace_back(&layer, 1);
  }
  // Surfaces staged since the last look are read side by side.
  std::vector<GridSurfaceMapper*> mappers;
  for (const auto& [layer, at] : hidden) mappers.push_back(layer->mapper);
  GridSurfaceMapper::syncAll(mappers);
  // The stride they would settle at shown and left alone: the rest's aim
  // for them all, no finer than the screen shows each.
  const int aim = restAimOf(mappers);
  for (auto& [layer, at] : hidden) at = std::max(aim, layer->mapper->screenStride());
  return hidden;
}

std::vector<std::pair<BoundarySurfaceScene::LayerSurface*, int>> BoundarySurfaceScene::unwarmedLayers() {
  std::vector<std::pair<LayerSurface*, int>> unwarmed;
  for (const auto& [layer, at] : hiddenLayerAims())
    if (!layer->mapper->drawnAt(at)) unwarmed.emplace_back(layer, at);
  return unwarmed;
}

std::vector<std::string> BoundarySurfaceScene::warmedLayers() {
  std::vector<std::string> warmed;
  for (const auto& [layer, at] : hiddenLayerAims())
    if (layer->mapper->drawnAt(at))
      for (const auto& [key, surface] : layers_)
        if (&surface == layer) warmed.push_back(key);
  return warmed;
}

void BoundarySurfaceScene::addLayer(const std::string& key) {
  owner_.check("BoundarySurfaceScene::addLayer");
  if (layer(key)) return;
  LayerSurface surface{vtkSmartPointer<vtkActor>::New(), vtkSmartPointer<GridSurfaceMapper>::New(), Made{}, nullptr};
  surface.mapper->SetInputData(vtkSmartPointer<vtkPolyData>::New());
  surface.actor->SetMapper(surface.mapper);
  surface.mapper->setBandRows(kBandRows);
  surface.actor->SetVisibility(false);
  renderer_->AddActor(surface.actor);
  // A millionth of the size: the whole surface within a pixel's smallest
  // step, so every triangle is empty. Left out of the bounds, it leaves the
  // camera's fit and clipping range alone.
  surface.warm = vtkSmartPointer<vtkActor>::New();
  surface.warm->SetMapper(surface.mapper);
  surface.warm->SetProperty(surface.actor->GetProperty());
  surface.warm->SetScale(1e-6);
  surface.warm->SetUseBounds(false);
  surface.mapper->setClock(clock_);
  layers_.emplace_back(key, std::move(surface));
}

const BoundarySurfaceScene::LayerSurface* BoundarySurfaceScene::layer(const std::string& key) const {
  for (const auto& [name, surface] : layers_)
    if (name == key) return &surface;
  return nullptr;
}

BoundarySurfaceScene::LayerSurface* BoundarySurfaceScene::layer(const std::string& key) {
  return const_cast<LayerSurface*>(std::as_const(*this).layer(key));
}

vtkActor* BoundarySurfaceScene::layerActor(const std::string& key) const {
  const LayerSurface* surface = layer(key);
  return surface ? surface->actor.Get() : nullptr;
}

vtkPolyDataMapper* BoundarySurfaceScene::layerMapper(const std::string& key) const {
  const LayerSurface* surface = layer(key);
  return surface ? surface->mapper.Get() : nullptr;
}

std::vector<std::string> BoundarySurfaceScene::layerKeys() const {
  std::vector<std::string> keys;
  for (const auto& entry : layers_) keys.push_back(entry.first);
  return keys;
}

void BoundarySurfaceScene::clearSurfaces() {
  owner_.check("BoundarySurfaceScene::clearSurfaces");
  slabMapper_->SetInputData(nullptr);
  for (const auto& entry : layers_) hideLayerSurface(entry.first);
}

void BoundarySurfaceScene::showSlabSurface(const varnel::NdArray& heights, vtkLookupTable* table, double low,
                                           double high) {
  owner_.check("BoundarySurfaceScene::showSlabSurface");
  for (const auto& entry : layers_) entry.second.actor->SetVisibility(false);
  slabActor_->SetVisibility(true);
  const std::uint64_t print = heightsPrint(heights);
  if (!holds(slabMapper_, slabMade_, print))
    putSurface(slabMapper_, surfaceArrays(heights, heldQuads(slabMapper_, heights)), print, slabMade_);
  slabMapper_->SetScalarRange(low, high);
  slabMapper_->SetLookupTable(table);
}

void BoundarySurfaceScene::hideSlabSurface() {
  owner_.check("BoundarySurfaceScene::hideSlabSurface");
  slabActor_->SetVisibility(false);
}

bool BoundarySurfaceScene::showLayerSurface(const std::string& key, const varnel::NdArray& heights,
                                            const std::array<double, 3>& rgb) {
  if (!layer(key)) return false;
  showLayerSurfaces({LayerHeights{key, &heights, rgb, std::nullopt}});
  return true;
}

void BoundarySurfaceScene::showLayerSurfaces(const std::vector<LayerHeights>& layers) {
  owner_.check("BoundarySurfaceScene::showLayerSurfaces");
  std::vector<LayerSurface*> surfaces;
  for (const LayerHeights& shown : layers) surfaces.push_back(layer(shown.key));
  std::vector<std::uint64_t> prints(layers.size());
  varnel::parallelFor(static_cast<std::int64_t>(layers.size()), [&](std::int64_t i) {
    const LayerHeights& shown = layers[static_cast<std::size_t>(i)];
    prints[static_cast<std::size_t>(i)] = shown.print ? *shown.print : heightsPrint(*shown.heights);
  });
  // The surfaces that change: their arrays made side by side, from the
  // heights and the quads each holds now, as plain memory.
  std::vector<std::size_t> changed;
  std::vector<SurfaceQuads> held;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    if (!surfaces[k] || holds(surfaces[k]->mapper, surfaces[k]->made, prints[k])) continue;
    changed.push_back(k);
    held.push_back(heldQuads(surfaces[k]->mapper, *layers[k].heights));
  }
  std::vector<SurfaceArrays> arrays(changed.size());
  varnel::parallelFor(static_cast<std::int64_t>(changed.size()), [&](std::int64_t i) {
    const auto c = static_cast<std::size_t>(i);
    arrays[c] = surfaceArrays(*layers[changed[c]].heights, held[c]);
  });
  for (std::size_t c = 0; c < changed.size(); ++c) {
    LayerSurface& surface = *surfaces[changed[c]];
    putSurface(surface.mapper, std::move(arrays[c]), prints[changed[c]], surface.made);
  }
  for (std::size_t k = 0; k < layers.size(); ++k) {
    if (!surfaces[k]) continue;
    const std::array<double, 3>& rgb = layers[k].rgb;
    surfaces[k]->mapper->ScalarVisibilityOff();
    surfaces[k]->actor->GetProperty()->SetColor(rgb[0], rgb[1], rgb[2]);
    surfaces[k]->actor->SetVisibility(true);
  }
}

bool BoundarySurfaceScene::showsHeights(const std::string& key, std::uint64_t print) const {
  owner_.check("BoundarySurfaceScene::showsHeights");
  const LayerSurface* surface = layer(key);
  if (!surface) return false;
  return holds(surface->mapper, surface->made, print);
}

std::shared_ptr<SurfaceArrays> BoundarySurfaceScene::makeSurface(const varnel::NdArray& heights) {
  return std::make_shared<SurfaceArrays>(surfaceArrays(heights));
}

void BoundarySurfaceScene::installLayerSurfaces(const std::vector<MadeSurface>& surfaces) {
  putLayerSurfaces(surfaces, true);
}

void BoundarySurfaceScene::stageLayerSurfaces(const std::vector<MadeSurface>& surfaces) {
  putLayerSurfaces(surfaces, false);
}

void BoundarySurfaceScene::putLayerSurfaces(const std::vector<MadeSurface>& surfaces, bool show) {
  owner_.check("BoundarySurfaceScene::putLayerSurfaces");
  for (const MadeSurface& made : surfaces) {
    LayerSurface* surface = layer(made.key);
    if (!surface) continue;
    // The arrays replaced free their memory on a thread of their own (see adoptBuffer).
    if (made.surface) putSurface(surface->mapper, std::move(*made.surface), made.print, surface->made);
    surface->mapper->ScalarVisibilityOff();
    surface->actor->GetProperty()->SetColor(made.rgb[0], made.rgb[1], made.rgb[2]);
    surface->actor->SetVisibility(show);
  }
}

bool BoundarySurfaceScene::hideLayerSurface(const std::string& key) {
  owner_.check("BoundarySurfaceScene::hideLayerSurface");
  const LayerSurface* surface = layer(key);
  if (!surface) return false;
  surface->mapper->SetInputData(vtkSmartPointer<vtkPolyData>::New());
  surface->actor->SetVisibility(false);
  return true;
}

void BoundarySurfaceScene::setAllCurves(bool allCurves) {
  owner_.check("BoundarySurfaceScene::setAllCurves");
  slabActor_->SetVisibility(!allCurves);
  for (const auto& entry : layers_) entry.second.actor->SetVisibility(false);
}

vtkSmartPointer<vtkLookupTable> BoundarySurfaceScene::makeLookupTable(const varnel::NdArray& colours) {
  if (colours.dtype() != varnel::DType::UInt8 || colours.ndim() != 2 || colours.dim(0) < 1 ||
      (colours.dim(1) != 3 && colours.dim(1) != 4))
    throw std::invalid_argument("a colour table must be rows x 3 or rows x 4 bytes, not " +
                                varnel::dtypeName(colours.dtype()) + " " + varnel::shapeText(colours.shape()));
  const std::int64_t rows = colours.dim(0);
  const std::int64_t channels = colours.dim(1);
  const std::uint8_t* c = colours.data<std::uint8_t>();
  auto table = vtkSmartPointer<vtkLookupTable>::New();
  table->SetNumberOfTableValues(rows);
  table->Build();
  for (std::int64_t i = 0; i < rows; ++i, c += channels)
    table->SetTableValue(i, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, channels == 4 ? c[3] / 255.0 : 1.0);
  return table;
}

}  // namespace scan_studio
