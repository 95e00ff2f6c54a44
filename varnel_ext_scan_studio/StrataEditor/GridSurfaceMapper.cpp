#include "varnel_ext_scan_studio/StrataEditor/GridSurfaceMapper.h"

#include <vtkCellArray.h>
#include <vtkCommand.h>
#include <vtkFloatArray.h>
#include <vtkObjectFactory.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkTypeInt32Array.h>
#include <vtkTypeInt64Array.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "host/core/Parallel.h"
#include "varnel_ext_scan_studio/StrataEditor/BytesPrint.h"
#include "varnel_ext_scan_studio/StrataEditor/PlainBuffer.h"

namespace scan_studio {

vtkStandardNewMacro(GridSurfaceMapper);

namespace {

// Every `stride`-th index of first .. last, counted from first, the last always among them.
std::vector<vtkIdType> sampled(vtkIdType first, vtkIdType last, int stride) {
  std::vector<vtkIdType> at;
  for (vtkIdType k = first; k < last; k += stride) at.push_back(k);
  at.push_back(last);
  return at;
}

// Marks the grid squares `corners` (four per quad) hold a quad for (each
// quad's first corner names its square): the others are the full surface's gaps.
template <class Id>
void markQuads(const Id* corners, vtkIdType count, vtkIdType columns, std::vector<char>& present) {
  for (vtkIdType k = 0; k < count; k += 4) {
    const auto first = static_cast<vtkIdType>(corners[k]);
    present[static_cast<std::size_t>(first / columns * (columns - 1) + first % columns)] = 1;
  }
}

// About the triangles a surface draws at a stride that keeps every square
// at its sharp points: the four squares around each, in full.
double keepingSharp(double full, double coarse, double sharp) { return std::min(full, coarse + 8.0 * sharp); }

}  // namespace

// The input's grid: its shape, and where it has gaps.
struct GridSurfaceMapper::Grid {
  vtkIdType rows = 0;
  vtkIdType columns = 0;
  const float* xyz = nullptr;
  const float* scalars = nullptr;
  const char* scalarsName = nullptr;
  // Per grid square, whether the full surface has its quad; empty: no gaps.
  std::vector<char> present;
  // Gap squares summed over every rectangle from the origin: a block's count
  // of gaps in four look-ups. Empty: no gaps.
  std::vector<std::int32_t> gapsBefore;
  // Points where the heights bend sharper than kSharpBend, summed over every
  // rectangle of points from the origin (one more row and column, the
  // first of them zero). Empty: none.
  std::vector<std::int32_t> sharpBefore;

  std::size_t at(vtkIdType i, vtkIdType j) const { return static_cast<std::size_t>(i * columns + j); }
  bool hasSquare(vtkIdType i, vtkIdType j) const {
    return present.empty() || present[static_cast<std::size_t>(i * (columns - 1) + j)] != 0;
  }
  std::int32_t gaps(vtkIdType i0, vtkIdType j0, vtkIdType i1, vtkIdType j1) const {
    if (gapsBefore.empty()) return 0;
    return gapsBefore[at(i1, j1)] - gapsBefore[at(i0, j1)] - gapsBefore[at(i1, j0)] + gapsBefore[at(i0, j0)];
  }
  // Sharp points in the block between points (i0, j0) and (i1, j1), its edges included.
  std::int32_t sharp(vtkIdType i0, vtkIdType j0, vtkIdType i1, vtkIdType j1) const {
    if (sharpBefore.empty()) return 0;
    const auto before = [&](vtkIdType i, vtkIdType j) {
      return sharpBefore[static_cast<std::size_t>(i * (columns + 1) + j)];
    };
    return before(i1 + 1, j1 + 1) - before(i0, j1 + 1) - before(i1 + 1, j0) + before(i0, j0);
  }
  // Calls quad(i0, j0, i1, j1) for the quads covering the block between
  // points (i0, j0) and (i1, j1): one when the full surface has every square
  // in it (and, keeping sharp bends, the heights bend nowhere sharply in
  // it); any other is split in halves until its parts are such, down to
  // single squares, which are kept or left out as the full surface has
  // them. So a coarse surface covers exactly the squares the full one
  // covers, a gap is drawn where it is at every stride, and so is a ridge
  // or a step one sample wide where sharp bends are kept.
  template <class Quad>
  void cover(vtkIdType i0, vtkIdType j0, vtkIdType i1, vtkIdType j1, bool keepSharp, Quad&& quad) const {
    if (gaps(i0, j0, i1, j1) == 0 && (!keepSharp || sharp(i0, j0, i1, j1) == 0)) {
      quad(i0, j0, i1, j1);
      return;
    }
    if (i1 - i0 == 1 && j1 - j0 == 1) {
      if (hasSquare(i0, j0)) quad(i0, j0, i1, j1);
      return;
    }
    const vtkIdType im = i1 - i0 > 1 ? (i0 + i1) / 2 : i1;
    const vtkIdType jm = j1 - j0 > 1 ? (j0 + j1) / 2 : j1;
    cover(i0, j0, im, jm, keepSharp, quad);
    if (jm < j1) cover(i0, jm, im, j1, keepSharp, quad);
    if (im < i1) cover(im, j0, i1, jm, keepSharp, quad);
    if (im < i1 && jm < j1) cover(im, jm, i1, j1, keepSharp, quad);
  }
};

// The grid's rows row0 .. row1 (points; the last one shared with the next
// band), drawn from a surface per stride with its own buffers, made when
// first asked for: going back and forth between the stride of a moving
// camera and the one at rest (1, or 2 where the screen shows no finer)
// builds neither again. All coarser ones together hold a third of the
// points of stride 1.
struct GridSurfaceMapper::Band {
  struct Surface {
    vtkNew<vtkOpenGLPolyDataMapper> mapper;
    vtkNew<vtkPolyData> data;
    int stride = 0;            // what `data` holds; 0: nothing yet
    std::uint64_t print = 0;   // of the band's rows it was made from
    bool sharpKept = false;    // whether it keeps every square at sharp bends
    bool drawn = false;        // whether the buffers hold `data`
    Surface() { mapper->SetInputData(data); }
    bool holds(int at, std::uint64_t rows, bool keepSharp) const {
      return stride == at && print == rows && sharpKept == keepSharp;
    }
  };
  vtkIdType row0 = 0;
  vtkIdType row1 = 0;
  double triangles = 0;     // the full surface's in these rows
  double sharp = 0;         // its points where the heights bend sharply
  std::uint64_t print = 0;  // of these rows as the input has them now
  int stride = 1;
  static constexpr std::size_t kStrides = 7;  // 1 .. kCoarsest
  static_assert(1 << (kStrides - 1) == kCoarsest);
  std::array<std::unique_ptr<Surface>, kStrides> surfaces;  // per log2 of the stride
  Drawn last;

  static std::size_t slot(int at) {
    return std::min<std::size_t>(std::bit_width(static_cast<unsigned>(at)) - 1, kStrides - 1);
  }
  // The surface for `at`, made now when there is none; or null (asking
  // makes nothing: the planner asks of every stride, every frame).
  Surface& surfaceAt(int at) {
    std::unique_ptr<Surface>& surface = surfaces[slot(at)];
    if (!surface) surface = std::make_unique<Surface>();
    return *surface;
  }
  const Surface* madeAt(int at) const { return surfaces[slot(at)].get(); }
  bool holds(int at, bool keepSharp) const {
    const Surface* surface = madeAt(at);
    return surface && surface->holds(at, print, keepSharp);
  }
};

std::vector<float> GridSurfaceMapper::bendsOf(const Grid& grid) {
  // A point in a gap has no height of its own (see createSurfaceFromImage):
  // its bends mark the squares around the gap, drawn each anyway.
  const vtkIdType rows = grid.rows, columns = grid.columns;
  const auto z = [&](vtkIdType i, vtkIdType j) { return grid.xyz[3 * grid.at(i, j) + 2]; };
  std::vector<float> bends(static_cast<std::size_t>(rows * columns), 0.0F);
  for (vtkIdType i = 0; i < rows; ++i)
    for (vtkIdType j = 0; j < columns; ++j) {
      float& bend = bends[grid.at(i, j)];
      if (j > 0 && j + 1 < columns) bend = std::abs(z(i, j - 1) - 2.0F * z(i, j) + z(i, j + 1));
      if (i > 0 && i + 1 < rows) bend = std::max(bend, std::abs(z(i - 1, j) - 2.0F * z(i, j) + z(i + 1, j)));
    }
  return bends;
}

bool GridSurfaceMapper::drawsInput(int stride) const { return bands_.empty() || (bands_.size() == 1 && stride == 1); }

GridSurfaceMapper::GridSurfaceMapper() = default;
GridSurfaceMapper::~GridSurfaceMapper() { owner_.check("GridSurfaceMapper::~GridSurfaceMapper"); }

// The input as sync reads it: its arrays as plain memory.
struct GridSurfaceMapper::Look {
  bool changed = false;  // since the last read; nothing else is filled in otherwise
  const float* xyz = nullptr;  // null: no grid
  const float* scalars = nullptr;
  const char* scalarsName = nullptr;
  vtkIdType count = 0;  // points
  vtkIdType cells = 0;
  const void* corners = nullptr;  // four per cell
  bool corners64 = false;
  vtkIdType bandRows = 0;  // 0: one band
};

// What read finds in a look: the grid, and the bands' rows and contents.
struct GridSurfaceMapper::Layout {
  struct Rows {
    vtkIdType row0 = 0;
    vtkIdType row1 = 0;
    std::uint64_t print = 0;
    double triangles = 0;
    double sharp = 0;
  };
  std::unique_ptr<Grid> grid;  // null: the input is no grid
  std::vector<Rows> bands;
};

GridSurfaceMapper::Look GridSurfaceMapper::look() {
  Look look;
  vtkPolyData* input = GetInput();
  if (input == syncedInput_ && input && input->GetMTime() == syncedTime_) return look;
  look.changed = true;
  syncedInput_ = input;
  syncedTime_ = input ? input->GetMTime() : 0;
  vtkPoints* points = input ? input->GetPoints() : nullptr;
  auto* xyz = points ? vtkFloatArray::SafeDownCast(points->GetData()) : nullptr;
  auto* scalars = input ? vtkFloatArray::SafeDownCast(input->GetPointData()->GetScalars()) : nullptr;
  vtkCellArray* polys = input ? input->GetPolys() : nullptr;
  look.count = input ? input->GetNumberOfPoints() : 0;
  if (!xyz || !scalars || scalars->GetNumberOfTuples() != look.count || !polys ||
      polys->GetNumberOfConnectivityIds() != 4 * polys->GetNumberOfCells())
    return look;
  look.xyz = xyz->GetPointer(0);
  look.scalars = scalars->GetPointer(0);
  look.scalarsName = scalars->GetName();
  look.cells = polys->GetNumberOfCells();
  look.corners64 = polys->IsStorage64Bit();
  look.corners = look.corners64 ? static_cast<const void*>(polys->GetConnectivityArray64()->GetPointer(0))
                                : static_cast<const void*>(polys->GetConnectivityArray32()->GetPointer(0));
  look.bandRows = bandRows_;
  return look;
}

GridSurfaceMapper::Layout GridSurfaceMapper::read(const Look& look) {
  // The grid's shape from its last point, checked against the first row and column.
  Layout layout;
  const vtkIdType count = look.count;
  if (!look.xyz || count < 4) return layout;
  const float* p = look.xyz;
  const vtkIdType columns = static_cast<vtkIdType>(std::lround(p[3 * (count - 1) + 1])) + 1;
  const vtkIdType rows = columns >= 2 && count % columns == 0 ? count / columns : 0;
  if (rows < 2 || p[3 * (columns - 1) + 1] != static_cast<float>(columns - 1) || p[3 * columns] != 1.0F ||
      p[3 * (count - 1)] != static_cast<float>(rows - 1))
    return layout;

  layout.grid = std::make_unique<Grid>();
  Grid& grid = *layout.grid;
  grid.rows = rows;
  grid.columns = columns;
  grid.xyz = look.xyz;
  grid.scalars = look.scalars;
  grid.scalarsName = look.scalarsName;
  // A surface with every quad has no gaps: no need to look for them.
  if (look.cells != (rows - 1) * (columns - 1)) {
    grid.present.assign(static_cast<std::size_t>((rows - 1) * (columns - 1)), 0);
    if (look.corners64)
      markQuads(static_cast<const std::int64_t*>(look.corners), 4 * look.cells, columns, grid.present);
    else
      markQuads(static_cast<const std::int32_t*>(look.corners), 4 * look.cells, columns, grid.present);
    grid.gapsBefore.assign(static_cast<std::size_t>(rows * columns), 0);
    for (vtkIdType i = 1; i < rows; ++i)
      for (vtkIdType j = 1; j < columns; ++j)
        grid.gapsBefore[grid.at(i, j)] = grid.gapsBefore[grid.at(i - 1, j)] + grid.gapsBefore[grid.at(i, j - 1)] -
                                         grid.gapsBefore[grid.at(i - 1, j - 1)] + (grid.hasSquare(i - 1, j - 1) ? 0 : 1);
  }

  // Where the heights bend sharply, a coarse surface is as fine as the full one.
  const std::vector<float> bends = bendsOf(grid);
  if (std::any_of(bends.begin(), bends.end(), [](float bend) { return bend > kSharpBend; })) {
    grid.sharpBefore.assign(static_cast<std::size_t>((rows + 1) * (columns + 1)), 0);
    const auto before = [&](vtkIdType i, vtkIdType j) -> std::int32_t& {
      return grid.sharpBefore[static_cast<std::size_t>(i * (columns + 1) + j)];
    };
    for (vtkIdType i = 1; i <= rows; ++i)
      for (vtkIdType j = 1; j <= columns; ++j)
        before(i, j) = before(i - 1, j) + before(i, j - 1) - before(i - 1, j - 1) +
                       (bends[grid.at(i - 1, j - 1)] > kSharpBend ? 1 : 0);
  }

  // A band's print covers what its surfaces are made of: its points'
  // positions and scalars, and which of its squares are gaps. (Its first and
  // last rows are drawn wherever the rows beside it make them sharp: a
  // surface split there or not is the same, as the band's own rows meet
  // straight at them.)
  const vtkIdType bandRows = look.bandRows > 0 ? look.bandRows : rows - 1;
  for (vtkIdType row0 = 0; row0 < rows - 1; row0 += bandRows) {
    Layout::Rows band;
    band.row0 = row0;
    band.row1 = std::min(row0 + bandRows, rows - 1);
    Fingerprint print{0x243f6a8885a308d3ULL ^ static_cast<std::uint64_t>(columns)};
    const std::size_t first = grid.at(band.row0, 0);
    const std::size_t points = grid.at(band.row1 + 1, 0) - first;
    mixBytes(print, grid.xyz + 3 * first, 3 * points * sizeof(float));
    mixBytes(print, grid.scalars + first, points * sizeof(float));
    const vtkIdType squares = (band.row1 - band.row0) * (columns - 1);
    vtkIdType quads = squares;
    if (!grid.present.empty()) {
      const char* present = grid.present.data() + band.row0 * (columns - 1);
      mixBytes(print, present, static_cast<std::size_t>(squares));
      quads = std::count(present, present + squares, 1);
    }
    band.print = print.h;
    band.triangles = 2.0 * static_cast<double>(quads);
    band.sharp = grid.sharp(band.row0, 0, band.row1, columns - 1);
    layout.bands.push_back(band);
  }
  return layout;
}

void GridSurfaceMapper::lay(Layout layout) {
  if (!layout.grid) {
    grid_.reset();
    bands_.clear();
    return;
  }
  const bool sameShape = grid_ && grid_->rows == layout.grid->rows && grid_->columns == layout.grid->columns;
  grid_ = std::move(layout.grid);
  if (!sameShape || bands_.size() != layout.bands.size()) {
    bands_.clear();
    for (const Layout::Rows& rows : layout.bands) {
      auto band = std::make_unique<Band>();
      band->row0 = rows.row0;
      band->row1 = rows.row1;
      band->stride = wholeStride_;
      bands_.push_back(std::move(band));
    }
  }
  for (std::size_t b = 0; b < bands_.size(); ++b) {
    bands_[b]->print = layout.bands[b].print;
    bands_[b]->triangles = layout.bands[b].triangles;
    bands_[b]->sharp = layout.bands[b].sharp;
  }
}

void GridSurfaceMapper::sync() {
  owner_.check("GridSurfaceMapper::sync");
  Look seen = look();
  if (seen.changed) lay(read(seen));
}

void GridSurfaceMapper::syncAll(const std::vector<GridSurfaceMapper*>& mappers) {
  std::vector<Look> looks;
  for (GridSurfaceMapper* mapper : mappers) {
    mapper->owner_.check("GridSurfaceMapper::syncAll");
    looks.push_back(mapper->look());
  }
  std::vector<Layout> layouts(looks.size());
  varnel::parallelFor(static_cast<std::int64_t>(looks.size()), [&](std::int64_t i) {
    const auto k = static_cast<std::size_t>(i);
    if (looks[k].changed) layouts[k] = read(looks[k]);
  });
  for (std::size_t k = 0; k < mappers.size(); ++k)
    if (looks[k].changed) mappers[k]->lay(std::move(layouts[k]));
}

void GridSurfaceMapper::setBandRows(int rows) {
  owner_.check("GridSurfaceMapper::setBandRows");
  const int bandRows = rows > 0 ? (rows + kCoarsest - 1) / kCoarsest * kCoarsest : 0;
  if (bandRows == bandRows_) return;
  bandRows_ = bandRows;
  bands_.clear();
  syncedInput_ = nullptr;  // the bands are laid out anew at the next look
}

void GridSurfaceMapper::setStride(int stride) {
  owner_.check("GridSurfaceMapper::setStride");
  wholeStride_ = std::max(stride, 1);
  for (const auto& band : bands_) band->stride = wholeStride_;
}

void GridSurfaceMapper::setBandStride(int band, int stride) {
  sync();
  if (band >= 0 && static_cast<std::size_t>(band) < bands_.size())
    bands_[static_cast<std::size_t>(band)]->stride = std::max(stride, 1);
  else
    wholeStride_ = std::max(stride, 1);
}

void GridSurfaceMapper::setDrawnBands(int first, int end) {
  firstDrawn_ = first;
  endDrawn_ = end;
}

int GridSurfaceMapper::stride() const {
  if (bands_.empty()) return wholeStride_;
  int coarsest = 1;
  for (const auto& band : bands_) coarsest = std::max(coarsest, band->stride);
  return coarsest;
}

vtkIdType GridSurfaceMapper::fullTriangles() {
  owner_.check("GridSurfaceMapper::fullTriangles");
  vtkPolyData* input = GetInput();
  return input ? 2 * input->GetNumberOfPolys() : 0;
}

double GridSurfaceMapper::trianglesAt(int stride) {
  const auto full = static_cast<double>(fullTriangles());
  const double coarse = full / (static_cast<double>(stride) * stride);
  if (!keepsSharp(stride)) return coarse;
  sync();
  double sharp = 0.0;
  for (const auto& band : bands_) sharp += band->sharp;
  return keepingSharp(full, coarse, sharp);
}

bool GridSurfaceMapper::keepsSharp(int stride) const { return stride > 1 && stride <= screenStride_; }

int GridSurfaceMapper::bandCount() {
  sync();
  return bands_.empty() ? 1 : static_cast<int>(bands_.size());
}

double GridSurfaceMapper::bandTrianglesAt(int band, int stride) {
  sync();
  if (bands_.empty()) return static_cast<double>(fullTriangles());
  const Band& b = *bands_[static_cast<std::size_t>(band)];
  const double coarse = b.triangles / (static_cast<double>(stride) * stride);
  return keepsSharp(stride) ? keepingSharp(b.triangles, coarse, b.sharp) : coarse;
}

bool GridSurfaceMapper::bandDrawnAt(int band, int stride) {
  sync();
  vtkPolyData* input = GetInput();
  const bool inputDrawn = !input || (input == wholeDrawnInput_ && input->GetMTime() == wholeDrawnTime_);
  if (drawsInput(stride)) return inputDrawn;
  const Band& b = *bands_[static_cast<std::size_t>(band)];
  const Band::Surface* surface = b.madeAt(stride);
  return surface && surface->drawn && b.holds(stride, keepsSharp(stride));
}

bool GridSurfaceMapper::drawnAt(int stride) {
  for (int band = 0, count = bandCount(); band < count; ++band)
    if (!bandDrawnAt(band, stride)) return false;
  return true;
}

const GridSurfaceMapper::Drawn& GridSurfaceMapper::lastDrawn(int band) const {
  if (bands_.empty()) return wholeDrawn_;
  return bands_[static_cast<std::size_t>(band)]->last;
}

vtkPolyData* GridSurfaceMapper::bandSurface(int band) {
  sync();
  if (bands_.empty() || drawsInput(bands_[static_cast<std::size_t>(band)]->stride)) return GetInput();
  makeBandSurfaces({{this, band}});
  Band& b = *bands_[static_cast<std::size_t>(band)];
  return b.surfaceAt(b.stride).data;
}

// A band's surface at a stride as plain arrays, made on any thread.
struct GridSurfaceMapper::Mesh {
  int stride = 1;
  std::uint64_t print = 0;
  bool sharpKept = false;
  vtkIdType points = 0;
  vtkIdType quads = 0;
  PlainBuffer<float> xyz;  // three per point
  PlainBuffer<float> scalars;
  PlainBuffer<std::int32_t> offsets;  // quads + 1
  PlainBuffer<std::int32_t> corners;  // four per quad
};

void GridSurfaceMapper::makeBandSurfaces(const std::vector<std::pair<GridSurfaceMapper*, int>>& bands) {
  struct Owed {
    GridSurfaceMapper* mapper;
    Band* band;
    bool keepSharp;
  };
  std::vector<Owed> owed;
  for (const auto& [mapper, index] : bands) {
    mapper->sync();
    if (mapper->bands_.empty()) continue;
    Band& band = *mapper->bands_[static_cast<std::size_t>(index)];
    const bool keepSharp = mapper->keepsSharp(band.stride);
    if (mapper->drawsInput(band.stride) || band.holds(band.stride, keepSharp)) continue;
    owed.push_back(Owed{mapper, &band, keepSharp});
  }
  std::vector<Mesh> meshes(owed.size());
  varnel::parallelFor(static_cast<std::int64_t>(owed.size()), [&](std::int64_t i) {
    const auto k = static_cast<std::size_t>(i);
    meshes[k] = cut(*owed[k].mapper->grid_, *owed[k].band, owed[k].keepSharp);
  });
  for (std::size_t k = 0; k < owed.size(); ++k) owed[k].mapper->put(*owed[k].band, std::move(meshes[k]));
}

GridSurfaceMapper::Mesh GridSurfaceMapper::cut(const Grid& grid, const Band& band, bool keepSharp) {
  const vtkIdType columns = grid.columns;
  const std::vector<vtkIdType> atRow = sampled(band.row0, band.row1, band.stride);
  const std::vector<vtkIdType> atColumn = sampled(0, columns - 1, band.stride);
  const auto sampledColumns = static_cast<std::int32_t>(atColumn.size());
  // Whether some block is split (see Grid::cover).
  const bool split = !grid.present.empty() || (keepSharp && !grid.sharpBefore.empty());

  // The quads' corners, numbered in the order they are first met; without
  // a block split, the sampled grid itself, row by row.
  std::vector<vtkIdType> from;  // the full grid's point of each of the band's points
  std::vector<std::int32_t> number;
  if (split) {
    number.assign(static_cast<std::size_t>((band.row1 - band.row0 + 1) * columns), -1);
  } else {
    for (vtkIdType i : atRow)
      for (vtkIdType j : atColumn) from.push_back(i * columns + j);
  }
  const auto point = [&](vtkIdType i, vtkIdType j) {
    std::int32_t& n = number[static_cast<std::size_t>((i - band.row0) * columns + j)];
    if (n < 0) {
      n = static_cast<std::int32_t>(from.size());
      from.push_back(i * columns + j);
    }
    return n;
  };
  std::vector<std::int32_t> corners;
  for (std::size_t a = 0; a + 1 < atRow.size(); ++a) {
    for (std::size_t c = 0; c + 1 < atColumn.size(); ++c) {
      if (!split) {
        const auto c0 = static_cast<std::int32_t>(a) * sampledColumns + static_cast<std::int32_t>(c);
        const std::int32_t c1 = c0 + sampledColumns;
        corners.insert(corners.end(), {c0, c1, c1 + 1, c0 + 1});
        continue;
      }
      grid.cover(atRow[a], atColumn[c], atRow[a + 1], atColumn[c + 1], keepSharp,
                 [&](vtkIdType i0, vtkIdType j0, vtkIdType i1, vtkIdType j1) {
                   corners.insert(corners.end(), {point(i0, j0), point(i1, j0), point(i1, j1), point(i0, j1)});
                 });
    }
  }

  Mesh mesh;
  mesh.stride = band.stride;
  mesh.print = band.print;
  mesh.sharpKept = keepSharp;
  mesh.points = static_cast<vtkIdType>(from.size());
  mesh.xyz = plainBuffer<float>(3 * mesh.points);
  mesh.scalars = plainBuffer<float>(mesh.points);
  for (vtkIdType k = 0; k < mesh.points; ++k) {
    const vtkIdType f = from[static_cast<std::size_t>(k)];
    std::copy_n(grid.xyz + 3 * f, 3, mesh.xyz.get() + 3 * k);
    mesh.scalars[static_cast<std::size_t>(k)] = grid.scalars[f];
  }
  mesh.quads = static_cast<vtkIdType>(corners.size() / 4);
  mesh.offsets = plainBuffer<std::int32_t>(mesh.quads + 1);
  for (vtkIdType q = 0; q <= mesh.quads; ++q) mesh.offsets[static_cast<std::size_t>(q)] = static_cast<std::int32_t>(4 * q);
  mesh.corners = plainBuffer<std::int32_t>(static_cast<std::int64_t>(corners.size()));
  std::copy(corners.begin(), corners.end(), mesh.corners.get());
  return mesh;
}

void GridSurfaceMapper::put(Band& band, Mesh mesh) {
  vtkSmartPointer<vtkFloatArray> scalars = adoptBuffer<vtkFloatArray>(std::move(mesh.scalars), mesh.points);
  scalars->SetName(grid_->scalarsName);
  vtkNew<vtkCellArray> polys;
  polys->SetData(adoptBuffer<vtkTypeInt32Array>(std::move(mesh.offsets), mesh.quads + 1),
                 adoptBuffer<vtkTypeInt32Array>(std::move(mesh.corners), 4 * mesh.quads));
  vtkNew<vtkPoints> points;
  points->SetData(adoptBuffer<vtkFloatArray>(std::move(mesh.xyz), 3 * mesh.points, 3));
  Band::Surface& surface = band.surfaceAt(mesh.stride);
  surface.data->Initialize();
  surface.data->SetPoints(points);
  surface.data->SetPolys(polys);
  surface.data->GetPointData()->SetScalars(scalars);
  surface.stride = mesh.stride;
  surface.print = mesh.print;
  surface.sharpKept = mesh.sharpKept;
  surface.drawn = false;
}

void GridSurfaceMapper::RenderPiece(vtkRenderer* renderer, vtkActor* actor) {
  sync();
  double start = clock_->nowMs();
  const auto since = [this](double from) { return clock_->nowMs() - from; };
  const auto skipped = [this](int band) { return band < firstDrawn_ || band >= endDrawn_; };
  if (bands_.empty() || drawsInput(bands_.front()->stride)) {
    if (skipped(0)) {
      wholeDrawn_ = Drawn{wholeDrawn_.stride, 0.0, false, 0.0};
      lastDrawn_ = wholeDrawn_;
      if (!bands_.empty()) bands_.front()->last = wholeDrawn_;
      return;
    }
    vtkPolyData* input = GetInput();
    wholeDrawn_ = Drawn{1, static_cast<double>(fullTriangles()), !bandDrawnAt(0, 1), 0.0};
    Superclass::RenderPiece(renderer, actor);
    clock_->drew(wholeDrawn_.triangles, 1, wholeDrawn_.built);
    wholeDrawnInput_ = input;
    wholeDrawnTime_ = input ? input->GetMTime() : 0;
    wholeDrawn_.ms = since(start);
    lastDrawn_ = wholeDrawn_;
    if (!bands_.empty()) bands_.front()->last = wholeDrawn_;
    return;
  }
  // As every mapper does as it starts drawing; what its observers take
  // counts in the first band's time.
  InvokeEvent(vtkCommand::StartEvent, nullptr);
  lastDrawn_ = Drawn{1, 0.0, false, 0.0};
  for (std::size_t b = 0; b < bands_.size(); ++b) {
    const auto& band = bands_[b];
    if (skipped(static_cast<int>(b))) {
      band->last = Drawn{band->stride, 0.0, false, 0.0};
      lastDrawn_.stride = std::max(lastDrawn_.stride, band->stride);
      continue;
    }
    drawBand(*band, renderer, actor);
    clock_->drew(band->last.triangles, band->last.stride, band->last.built);
    band->last.ms = since(start);
    start = clock_->nowMs();
    lastDrawn_.stride = std::max(lastDrawn_.stride, band->last.stride);
    lastDrawn_.triangles += band->last.triangles;
    lastDrawn_.built = lastDrawn_.built || band->last.built;
    lastDrawn_.ms += band->last.ms;
  }
  InvokeEvent(vtkCommand::EndEvent, nullptr);
}

void GridSurfaceMapper::drawBand(Band& band, vtkRenderer* renderer, vtkActor* actor) {
  const bool keepSharp = keepsSharp(band.stride);
  if (!band.holds(band.stride, keepSharp)) put(band, cut(*grid_, band, keepSharp));
  Band::Surface& surface = band.surfaceAt(band.stride);
  band.last = Drawn{band.stride, 2.0 * static_cast<double>(surface.data->GetNumberOfPolys()), !surface.drawn, 0.0};
  // The colouring is this mapper's; setters with unchanged values leave the
  // band's buffers as they are.
  vtkOpenGLPolyDataMapper* mapper = surface.mapper;
  mapper->SetScalarVisibility(GetScalarVisibility());
  // The table itself: GetLookupTable() would make a default one, a change
  // of this mapper that the next frame would take for a change of the scene.
  mapper->SetLookupTable(LookupTable);
  mapper->SetScalarRange(GetScalarRange());
  mapper->SetUseLookupTableScalarRange(GetUseLookupTableScalarRange());
  mapper->SetColorMode(GetColorMode());
  mapper->SetScalarMode(GetScalarMode());
  mapper->SetInterpolateScalarsBeforeMapping(GetInterpolateScalarsBeforeMapping());
  if (surface.data->GetNumberOfPolys() > 0) mapper->RenderPiece(renderer, actor);
  surface.drawn = true;
}

void GridSurfaceMapper::setInputBounds(const std::array<double, 6>& bounds) {
  owner_.check("GridSurfaceMapper::setInputBounds");
  vtkPolyData* input = GetInput();
  boundsInput_ = input;
  boundsTime_ = input ? input->GetMTime() : 0;
  inputBounds_ = bounds;
}

void GridSurfaceMapper::ComputeBounds() {
  owner_.check("GridSurfaceMapper::ComputeBounds");
  vtkPolyData* input = GetInput();
  if (input && input == boundsInput_ && input->GetMTime() == boundsTime_)
    std::copy(inputBounds_.begin(), inputBounds_.end(), Bounds);
  else
    Superclass::ComputeBounds();
}

void GridSurfaceMapper::ReleaseGraphicsResources(vtkWindow* window) {
  owner_.check("GridSurfaceMapper::ReleaseGraphicsResources");
  wholeDrawnInput_ = nullptr;
  for (const auto& band : bands_) {
    for (const auto& surface : band->surfaces) {
      if (!surface) continue;
      surface->mapper->ReleaseGraphicsResources(window);
      surface->drawn = false;
    }
  }
  Superclass::ReleaseGraphicsResources(window);
}

}  // namespace scan_studio
