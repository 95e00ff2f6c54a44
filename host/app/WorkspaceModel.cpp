/*
 * Summarises workspace values for display and serves them as a flat, read-only, three-column table
 * whose rows can be dragged. setVariables rebuilds every row in one model reset. data, headerData
 * and mimeData then read only the stored rows, so the values are not looked at again until the
 * next reset.
 */
#include "host/app/WorkspaceModel.h"

#include <QMimeData>

#include <exception>

#include "host/core/CurveRecord.h"

namespace varnel {

namespace {

QString toQString(const std::string& text) { return QString::fromStdString(text); }

// The record itself, or the record under a "curve" key, when it reads as one.
const CurveRecord* asCurveRecord(const Value& value, CurveRecord& storage) {
  // Unwrapping first lets a record stored under a "curve" key count too. The "curves" test skips
  // the full parse for dictionaries that lack that key.
  const Value& candidate = unwrapCurveRecord(value);
  if (!candidate.isDict() || !candidate.asDict().contains("curves")) return nullptr;
  try {
    storage = CurveRecord::fromValue(candidate);
    return &storage;
  } catch (const std::exception&) {
    return nullptr;  // a dictionary that merely looks like a record
  }
}

}  // namespace

VariableSummary describeVariable(const Value& value) {
  // Arrays are checked before records, so they never go through the record parse.
  if (value.isArray()) return {QStringLiteral("array"), toQString(shapeText(value.asArray().shape()))};
  CurveRecord record;
  if (const CurveRecord* r = asCurveRecord(value, record)) {
    const auto& size = r->volume_size;
    // A record whose volume size is still open shows its kind with an empty shape.
    if (!r->volume_size_known) return {QStringLiteral("curve record"), QString()};
    return {QStringLiteral("curve record"), toQString(shapeText(Shape(size.begin(), size.end())))};
  }
  return {QString::fromLatin1(Value::kindName(value.kind())), QString()};
}

void WorkspaceModel::setVariables(const Dict& variables) {
  beginResetModel();
  rows_.clear();
  rows_.reserve(variables.size());
  // Rows follow the dictionary's iteration order, one row per entry.
  for (const auto& [name, value] : variables) rows_.push_back({toQString(name), describeVariable(value)});
  endResetModel();
}

int WorkspaceModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int WorkspaceModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant WorkspaceModel::data(const QModelIndex& index, int role) const {
  // Tool tips show the same text as the cell. Any other role, and any row past the end, yields an
  // empty QVariant.
  if (!index.isValid() || index.row() >= rowCount() || (role != Qt::DisplayRole && role != Qt::ToolTipRole)) return {};
  const Row& row = rows_[static_cast<std::size_t>(index.row())];
  switch (index.column()) {
    case NameColumn: return row.name;
    case KindColumn: return row.summary.kind;
    case ShapeColumn: return row.summary.shape;
    default: return {};
  }
}

QVariant WorkspaceModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case NameColumn: return tr("Name");
    case KindColumn: return tr("Kind");
    case ShapeColumn: return tr("Shape");
    default: return {};
  }
}

Qt::ItemFlags WorkspaceModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemNeverHasChildren;
}

QStringList WorkspaceModel::mimeTypes() const { return {QStringLiteral("text/plain")}; }

QMimeData* WorkspaceModel::mimeData(const QModelIndexList& indexes) const {
  // A drag names one variable: the row of the first index (the view selects whole single rows).
  for (const QModelIndex& index : indexes) {
    // Invalid or stale indexes are skipped. When none is usable, no drag data is made and nullptr
    // is returned.
    if (!index.isValid() || index.row() >= rowCount()) continue;
    auto* mime = new QMimeData;
    mime->setText(QStringLiteral("ws.") + rows_[static_cast<std::size_t>(index.row())].name);
    return mime;
  }
  return nullptr;
}

}  // namespace varnel
