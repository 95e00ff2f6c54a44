#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vtkActor.h>
#include <vtkNew.h>
#include <vtkPolyDataMapper.h>
#include <vtkRenderer.h>
#include <vtkSmartPointer.h>
#include <vtkWeakPointer.h>

#include "varnel_ext_scan_studio/StrataEditor/GridSurfaceMapper.h"
#include "varnel_ext_scan_studio/StrataEditor/OwnerThread.h"
#include "varnel_ext_scan_studio/StrataEditor/SurfaceFromImage.h"

class vtkLookupTable;
class vtkPolyData;
class vtkRenderWindow;

namespace varnel {
class NdArray;
}

namespace scan_studio {

// The 3-D scene of the segmentation workspace, without any Qt: one renderer
// holding, in this order, the slab surface, the interpolation surface and one
// surface per boundary layer. Surfaces are height fields over the frames x
// columns grid (createSurfaceFromImage). The caller adds the renderer to a
// render window and renders; nothing here renders.
//
// Level of detail: a frame of the visible surfaces is kept within a time
// budget. The scene aims at the finest stride (1, 2, 4 ...; see
// GridSurfaceMapper) whose frames, once the graphics buffers hold the
// surfaces, fit the budget at the throughput measured so far, per stride.
// No surface is drawn finer than the screen shows it: its stride is at
// least the one whose grid squares span about a pixel where the surface is
// nearest the camera (finer squares change no pixel, and cost as much as
// any). A surface whose buffers do not hold it at that stride yet (new,
// changed, or drawn at another stride) is costed at a measured multiple of
// that, two at first (software OpenGL's first frames of a process build
// about that slowly). A frame builds only as many as fit, draws the others
// at a stride they already have or a cheap coarse one, and asks for the
// next frame, until every surface is drawn at the aim. Every surface is
// drawn in bands of rows (kBandRows), each planned as a surface of its
// own: an edit rebuilds the bands it changed, not the whole surface, and a
// piece of the picture at rest is a few bands, however large a surface
// (a full-size layer alone takes 60-130 ms on software OpenGL). A GPU draws every
// surface as fine as the screen shows; software OpenGL draws many large
// surfaces coarser while the camera moves or the data change, instead of
// holding up the window for seconds, and as fine as the screen shows once
// the view is at rest (drawFullDetailNext). That picture may take far
// longer than a frame may hold the window (about 330 ms for fourteen
// full-size surfaces on software OpenGL): it is drawn in pieces, frames of
// a few bands each within the rest step, into the render window's own
// framebuffer, which keeps its colours and depths from piece to piece, and
// is shown when complete; meanwhile the window shows the last complete
// picture. The picture may take up to kRestFrameSteps rest steps in all (a
// machine too slow for that now, under a load, draws as fine as fits, and
// tries finer again at later rests).
//
// Threads: the scene's VTK objects (renderer, actors, mappers, the poly data
// they draw) are created, changed and freed on the thread that made the
// scene only; its functions that touch them end the process when called
// from another (see OwnerThread). What it spreads over the pool (the
// surfaces' arrays, reading the surfaces' bands, making band surfaces) takes
// and gives plain memory, and what must be made or freed of VTK is done
// once the pool has returned.
class BoundarySurfaceScene {
 public:
  BoundarySurfaceScene();
  ~BoundarySurfaceScene();
  BoundarySurfaceScene(const BoundarySurfaceScene&) = delete;
  BoundarySurfaceScene& operator=(const BoundarySurfaceScene&) = delete;
  // Adds a hidden, empty surface for the layer `key` behind those there are;
  // a key that has one already keeps it.
  void addLayer(const std::string& key);

  vtkRenderer* renderer() const { return renderer_; }
  vtkActor* slabActor() const { return slabActor_; }
  vtkPolyDataMapper* slabMapper() const { return slabMapper_; }
  vtkActor* interpActor() const { return interpActor_; }
  vtkPolyDataMapper* interpMapper() const { return interpMapper_; }
  // Null for a key without a layer surface.
  vtkActor* layerActor(const std::string& key) const;
  vtkPolyDataMapper* layerMapper(const std::string& key) const;
  std::vector<std::string> layerKeys() const;

  // Nothing to show: the slab surface loses its data, every layer surface
  // is emptied and hidden. The camera stays where it is.
  void clearSurfaces();

  // Single-surface mode: layer surfaces hidden, the slab surface shown with
  // the heights' surface, its "Intensity" scalars coloured through `table`
  // over [low, high].
  void showSlabSurface(const varnel::NdArray& heights, vtkLookupTable* table, double low, double high);

  // All-curves mode: the slab surface hidden; then per layer either
  // showLayerSurface (its heights in one colour, scalars off) or
  // hideLayerSurface (an empty surface, hidden). Keys without a layer
  // surface are ignored; returns whether the key has one. A shown surface
  // given the heights it was made from stays as it is: an edit of one layer
  // rebuilds that layer only.
  void hideSlabSurface();
  bool showLayerSurface(const std::string& key, const varnel::NdArray& heights, const std::array<double, 3>& rgb);
  // showLayerSurface for several layers, their surfaces made side by side on
  // the process's worker threads.
  struct LayerHeights {
    std::string key;
    const varnel::NdArray* heights;
    std::array<double, 3> rgb;
    std::optional<std::uint64_t> print;  // heightsPrint(*heights), when known
  };
  void showLayerSurfaces(const std::vector<LayerHeights>& layers);
  bool hideLayerSurface(const std::string& key);

  // All-curves mode with the surfaces made elsewhere: a layer surface's
  // arrays made on any thread, then put into a poly data by the scene's
  // thread. A null surface keeps the one the layer has (made from the same
  // heights).
  struct MadeSurface {
    std::string key;
    std::shared_ptr<SurfaceArrays> surface;
    std::uint64_t print = 0;
    std::array<double, 3> rgb{};
  };
  // Fingerprint of a height grid: its shape and every byte of its values.
  static std::uint64_t heightsPrint(const varnel::NdArray& heights);
  // Whether the layer's shown surface was made from heights of this print.
  bool showsHeights(const std::string& key, std::uint64_t print) const;
  // The arrays of a new surface of the heights; touches no VTK object.
  static std::shared_ptr<SurfaceArrays> makeSurface(const varnel::NdArray& heights);
  // Shows each layer with its surface in its colour, like showLayerSurfaces.
  void installLayerSurfaces(const std::vector<MadeSurface>& surfaces);
  // Gives each layer its surface and colour as installLayerSurfaces would,
  // the layer staying hidden: made ahead of the All Curves switch, which then
  // finds them made. Frames at rest build their graphics buffers meanwhile
  // (see warmedLayers).
  void stageLayerSurfaces(const std::vector<MadeSurface>& surfaces);
  // Hidden layers with a surface whose graphics buffers hold it at the
  // stride they would settle at shown and left alone (the finest whose frame
  // of them all a rest frame may take, no finer than the screen shows each):
  // shown, they draw without building. Frames at rest that leave
  // room in their budget build a few more each, with the surface collapsed
  // to a point (no pixel changes), and ask for the next frame until all are built.
  std::vector<std::string> warmedLayers();
  // Whether some hidden layer with a surface is not warmed yet: a rest that
  // input stopped before it had built them all has more to do.
  bool warmingOwed() { return !unwarmedLayers().empty(); }

  // The "All Curves" switch: the slab surface visible unless allCurves;
  // every layer surface hidden until the next redraw decides.
  void setAllCurves(bool allCurves);

  // A lookup table with one entry per row of `colours`, an unsigned 8-bit
  // rows x 3 (opaque) or rows x 4 (with alpha) array. Throws
  // std::invalid_argument for any other shape or type.
  static vtkSmartPointer<vtkLookupTable> makeLookupTable(const varnel::NdArray& colours);

  // The stride the surfaces are drawn at once their buffers are built, and
  // the frame budget.
  int drawStride() const { return stride_; }
  static constexpr double kFrameBudgetMs = 60.0;
  double frameBudgetMs() const { return budgetMs_; }
  void setFrameBudgetMs(double ms) { budgetMs_ = ms; }
  static constexpr int kBandRows = 128;
  static constexpr int kCoarsest = GridSurfaceMapper::kCoarsest;  // 2^6: drawRate_ has one entry per stride
  // Whether a render now would draw what the last one drew: the same
  // camera, and every surface shown or hidden alike, unchanged. False
  // before the first render.
  bool showsWhatWasDrawn() const;
  // What the last frame was expected to cost, in milliseconds.
  double predictedFrameMs() const { return predictedMs_; }
  // Called after a frame that drew some surface coarser than drawStride(),
  // to ask for the next frame; set by whoever renders the scene.
  void setRefineRequest(std::function<void()> request) { refineRequest_ = std::move(request); }

  // At rest. The budget keeps frames short while the user moves the camera
  // or the data changes; once nothing happens, the picture is drawn in full.
  // Called after a frame that drew some surface coarser than the screen
  // shows it and wants no other (at rest too, when the aim was capped: see
  // restCapped); whoever renders the scene decides when it is at rest.
  void setRestRequest(std::function<void()> request) { restRequest_ = std::move(request); }
  // Called after a frame that drew every visible surface as fine as the
  // screen shows it and wants no other.
  void setFullDetailDrawn(std::function<void()> drawn) { fullDetailDrawn_ = std::move(drawn); }
  // From the next render on, every visible surface aims at the finest
  // stride the screen shows (or, when a frame of them all would run longer
  // than a rest frame may, at the finest that does not), each frame building
  // within the rest step's budget and asking for the next (setRefineRequest)
  // until all are there; a change of the camera or of a surface ends it.
  void drawFullDetailNext();
  // Whether the last frame drew every visible surface as fine as the screen
  // shows it, or at rest as fine as a rest's length allows.
  bool drewFullDetail() const { return drewFull_; }
  // Whether the last frame drew a piece of the rest's picture that is not
  // shown yet (or, after it, only built hidden layers' buffers): the render
  // window did not take it for its picture.
  bool drewPiece() const { return piece_; }
  // Input came: a rest ends before its next frame. Returns whether the
  // frame owed, if any, is only the rest's: the picture shown is the scene
  // as it is, and that frame may be dropped. Until the next
  // drawFullDetailNext the frames keep to the frame budget.
  bool stopRest();
  // Whether it drew, at rest, some surface coarser than the screen shows
  // because a frame that fine would run longer than a rest frame may at the
  // rates learnt. Those may be a passing load's: the rest request follows,
  // and the frames of later rests learn them anew, until the aim is the
  // screen's. A rest frame whose own times lift the cap asks for the next
  // frame at once, still at rest.
  bool restCapped() const { return restCapped_; }
  // At rest, the stride the last frame aimed at for all surfaces beside the
  // screen's bound (1 unless a frame at that bound would run too long).
  int restStride() const { return restAim_; }
  // The budget of each frame at rest, a piece of the picture: input that
  // comes meanwhile waits no longer behind one. Beside it the frame copies
  // the picture to the window and, with the last piece, draws the
  // orientation marker: the whole stays under 100 ms. The picture may take
  // up to kRestFrameSteps of it at the rates learnt.
  static constexpr double kRestStepMs = 60.0;
  static constexpr double kRestFrameSteps = 15.0;
  void setRestStepMs(double ms) { restStepMs_ = ms; }
  // The coarsest power-of-two stride at which the surface's grid squares
  // span at most kMostPixelsPerSquare pixels where it is nearest the camera
  // now; 1 without a viewport, or with the camera amid the surface.
  int screenStride(GridSurfaceMapper* mapper) const;
  static constexpr double kMostPixelsPerSquare = 1.5;
  // Off, surfaces are drawn down to every grid square however small on
  // screen: the picture the screen-bound one is checked against.
  void setScreenBound(bool bound) { screenBound_ = bound; }
  // What frames and draw calls are timed by (see FrameClock), here and in
  // every surface's mapper.
  void setClock(std::shared_ptr<FrameClock> clock);

 private:
  // What a mapper's surface was last made from: the surface, its modification
  // time then, and the heights' fingerprint.
  struct Made {
    const vtkPolyData* surface = nullptr;
    vtkMTimeType time = 0;
    std::uint64_t print = 0;
  };
  struct LayerSurface {
    vtkSmartPointer<vtkActor> actor;
    vtkSmartPointer<GridSurfaceMapper> mapper;
    Made made;
    // Draws the mapper with the actor's property, shrunk to a point: builds
    // the buffers the actor will draw from without showing anything.
    vtkSmartPointer<vtkActor> warm;
  };
  void putLayerSurfaces(const std::vector<MadeSurface>& surfaces, bool show);
  // Hidden layers with a surface, each with the stride it would be drawn at
  // shown; and those whose buffers do not hold it at that stride.
  std::vector<std::pair<LayerSurface*, int>> hiddenLayerAims();
  std::vector<std::pair<LayerSurface*, int>> unwarmedLayers();
  const LayerSurface* layer(const std::string& key) const;
  LayerSurface* layer(const std::string& key);
  // Whether the mapper draws the surface `made` records, made from heights of this print.
  static bool holds(vtkPolyDataMapper* mapper, const Made& made, std::uint64_t print);
  // Puts the arrays into the poly data the mapper draws (a new one when it
  // has none) and records what it was made from.
  static void putSurface(GridSurfaceMapper* mapper, SurfaceArrays arrays, std::uint64_t print, Made& made);

  // Before a render: the stride for each visible surface; after it: the throughput seen.
  void beforeRender();
  void afterRender();
  std::vector<GridSurfaceMapper*> visibleMappers() const;
  // Triangles drawn per millisecond at `stride`: as measured, else guessed
  // from a coarser stride measured (half as fast for each halving), else
  // from a finer one, else a low first guess.
  double rateAt(int stride) const;
  // A band of a surface (see GridSurfaceMapper), and the milliseconds it,
  // or a whole surface, adds to a frame at `stride`.
  struct Piece {
    GridSurfaceMapper* mapper;
    int band;
  };
  double drawMs(const Piece& piece, int stride) const;
  double drawMs(GridSurfaceMapper* mapper, int stride) const;
  // What the draw calls of these surfaces from built buffers cost with
  // every one at `stride` or at the stride the screen shows it, the coarser,
  // and a frame of them; and at rest the finest such stride whose picture,
  // in pieces, takes at most kRestFrameSteps rest steps.
  double surfacesMs(const std::vector<GridSurfaceMapper*>& mappers, int stride) const;
  // What a piece of the picture at rest whose draw calls take this long takes in all.
  double pieceCostMs(double drawCallsMs) const;
  double frameCostMs(const std::vector<GridSurfaceMapper*>& mappers, int stride) const;
  int restAimOf(const std::vector<GridSurfaceMapper*>& mappers) const;
  // The two kinds of frame, planned over the visible bands at their aims:
  // in motion, all within the frame budget, coarser where need be; at rest,
  // the next piece of the picture, bands from .. to - 1 at their aim
  // (pieceFrom_ on). Each returns the milliseconds it expects.
  double planMotionFrame(const std::vector<Piece>& pieces, const std::vector<int>& aims);
  // The first frame of a capped rest tried again: one band at the finest
  // stride the screen shows (false when none aims coarser).
  bool planProbe(const std::vector<Piece>& pieces, std::vector<int>& aims, std::size_t& from, std::size_t& to);
  double planRestPiece(const std::vector<Piece>& pieces, const std::vector<int>& aims, std::size_t& from,
                       std::size_t& to);
  // A frame drawn onto the pieces before it (not `first`), and not shown nor
  // overdrawn by the window's other renderers (not `last`); what it changed
  // of the window is undone as the next frame begins.
  void drawAsPiece(bool first, bool last);
  void restoreWindow();

  OwnerThread owner_;
  vtkNew<vtkRenderer> renderer_;
  vtkNew<vtkActor> slabActor_;
  vtkNew<GridSurfaceMapper> slabMapper_;
  Made slabMade_;
  vtkNew<vtkActor> interpActor_;
  vtkNew<vtkPolyDataMapper> interpMapper_;
  // The layer surfaces' shader, built ahead: software OpenGL takes tens of
  // milliseconds to compile it, which the first All Curves frame would wait
  // for. A frame that draws the slab surface also draws one tiny quad hidden
  // beneath it in a layer's colouring, once.
  vtkNew<vtkActor> warmActor_;
  vtkNew<vtkPolyDataMapper> warmMapper_;
  bool layerShaderBuilt_ = false;
  bool warming_ = false;
  void warmLayerShader();
  std::vector<std::pair<std::string, LayerSurface>> layers_;
  int stride_ = 1;
  double budgetMs_ = kFrameBudgetMs;
  double restStepMs_ = kRestStepMs;
  // At rest, the stride every surface is drawn at least at: 1 unless a frame
  // as fine as the screen shows would run longer than a rest frame may.
  int restAim_ = 1;
  bool restAimKept_ = false;  // decided at this rest's first frame
  bool screenBound_ = true;
  // Triangles drawn per millisecond from built buffers, per stride (index
  // log2 of it; 0 where never measured): small triangles of a fine stride
  // draw slower than large ones. How much longer a surface takes in the
  // frame that builds its buffers, against drawing from them. And the
  // milliseconds a frame adds beside the surfaces' draw calls (filling the
  // pixels, the other props); filling costs about the same for one surface
  // as for fourteen, as the nearer ones hide the others. The first guesses
  // are low, so a first frame of many large surfaces is coarse rather than long.
  std::array<double, 7> drawRate_{};
  // The fastest each has been learnt at: the machine without a load. And
  // per stride the rate of draws too few to predict by but enough to time,
  // with its fastest: how near its best the machine is now (see afterRender).
  std::array<double, 7> bestRate_{};
  std::array<double, 7> paceRate_{};
  std::array<double, 7> paceBest_{};
  double buildFactor_ = 2.0;
  double frameMs_ = 5.0;
  // What a piece of the picture at rest takes beside its draw calls, per
  // millisecond of them: software OpenGL fills the pixels of the triangles
  // once the calls have returned, so a piece of a few bands takes a share
  // of what a frame of every surface adds (frameMs_).
  double pieceFill_ = 0.5;
  // Fingerprint of what a render would draw now (see showsWhatWasDrawn).
  std::uint64_t sceneState() const;
  // sceneState() as the last render began; 0 before any.
  std::uint64_t drawnState_ = 0;
  // The surfaces of the frame being drawn, and the hidden ones it builds.
  std::vector<GridSurfaceMapper*> drawing_;
  std::vector<LayerSurface*> warmingLayers_;
  // Whether the frame being drawn is at rest: its times say how fast the
  // machine is now, and count for more than those of frames in motion.
  bool restFrame_ = false;
  double predictedMs_ = 0.0;
  bool refine_ = false;
  std::function<void()> refineRequest_;
  // sceneState() when the view came to rest, until drawn in full; 0 when not at rest.
  std::uint64_t fullFor_ = 0;
  // The rest's picture: its bands (in drawing order) drawn so far, and
  // those the frame being drawn ends at, of how many. sceneState() of the
  // last frame the window showed. Whether the last frame was not shown.
  std::size_t pieceFrom_ = 0;
  std::size_t pieceTo_ = 0;
  std::size_t pieceCount_ = 0;
  std::uint64_t shownState_ = 0;
  bool piece_ = false;
  // Whether the frame being drawn draws some of the visible bands only (a
  // piece of the picture, the last included; a band timed alone).
  bool partial_ = false;
  // What a piece changed of the window: its picture not taken, and the
  // renderers drawn over this one silent.
  vtkWeakPointer<vtkRenderWindow> unswapped_;
  std::vector<vtkWeakPointer<vtkRenderer>> silenced_;
  bool drewFull_ = false;
  bool restCapped_ = false;
  // A capped rest tried again times one band first (probed_), in a frame of its own.
  bool probeOwed_ = false;
  bool probing_ = false;
  Piece probed_{nullptr, 0};
  std::function<void()> restRequest_;
  std::function<void()> fullDetailDrawn_;
  std::shared_ptr<FrameClock> clock_ = std::make_shared<FrameClock>();
  double renderStart_ = 0.0;
  unsigned long startObserver_ = 0;
  unsigned long endObserver_ = 0;
};

}  // namespace scan_studio
