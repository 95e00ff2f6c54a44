#pragma once

#include <QAbstractTableModel>
#include <QStringList>

#include <vector>

#include "host/core/Value.h"

namespace varnel {

// How the workspace panel shows one variable: kind "array" with its shape,
// "curve record" (also when wrapped under "curve") with its volume size,
// or the value's own kind ("dict", "list", "int", ...) with no shape.
struct VariableSummary {
  QString kind;
  QString shape;
};
VariableSummary describeVariable(const Value& value);

// The workspace variables as rows (name, kind, shape). A dragged row carries
// the text "ws.<name>", which is how drop targets recognise a variable.
class WorkspaceModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  enum Column { NameColumn, KindColumn, ShapeColumn, ColumnCount };

  using QAbstractTableModel::QAbstractTableModel;

  void setVariables(const Dict& variables);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }

 private:
  struct Row {
    QString name;
    VariableSummary summary;
  };
  std::vector<Row> rows_;
};

}  // namespace varnel
