#pragma once

#include <QString>

#include <string>

#include "host/utils/FileIO.h"

namespace scan_studio {

// Which function reads one kind of data: module "default" is the built-in reader.
struct LoaderChoice {
  std::string module = "default";
  std::string function;
};

// The loader settings record: the user's loader file (or folder), the
// functions loaded from it and the choice per kind. Written by the loader
// settings dialog, read by the loader dispatch.
struct DataLoaderSettings {
  QString path;
  varnel::LoadedFunctions loaded_functions;
  LoaderChoice oct_loader;
  LoaderChoice octa_loader;
  LoaderChoice seg_loader;
};

}  // namespace scan_studio
