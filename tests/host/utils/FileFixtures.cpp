/*
 * Writes test files in MAT, HDF5 and DICOM form through matio, HDF5 and GDCM. build turns a MatVar
 * tree into matio variables, recursing through structs and cells and reordering array data to
 * column-major. writeMat73File makes v7.3 files with raw HDF5 and closes the HDF5 file before
 * stamping the 128-byte MAT header into its user block. restyleMat73 and
 * storeFieldListsFixedLength reopen a finished v7.3 file and visit every object, replacing its
 * MATLAB_class or MATLAB_fields attributes with other string encodings, so they run after the file
 * is written. DICOM images and encapsulated documents go through GDCM, and two helpers read or
 * write raw bytes.
 */
#include "tests/host/utils/FileFixtures.h"

#include <gdcmDataElement.h>
#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageWriter.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>
#include <hdf5.h>
#include <matio.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <tuple>

namespace fixtures {

namespace {

// Logical arrays get the uint8 class, and build marks them with MAT_F_LOGICAL. The return after
// the switch covers values outside the listed enumerators.
matio_classes classOf(varnel::DType t) {
  switch (t) {
    case varnel::DType::Float64: return MAT_C_DOUBLE;
    case varnel::DType::Float32: return MAT_C_SINGLE;
    case varnel::DType::UInt8: return MAT_C_UINT8;
    case varnel::DType::Int8: return MAT_C_INT8;
    case varnel::DType::UInt16: return MAT_C_UINT16;
    case varnel::DType::Int16: return MAT_C_INT16;
    case varnel::DType::UInt32: return MAT_C_UINT32;
    case varnel::DType::Int32: return MAT_C_INT32;
    case varnel::DType::UInt64: return MAT_C_UINT64;
    case varnel::DType::Int64: return MAT_C_INT64;
    case varnel::DType::Bool: return MAT_C_UINT8;
  }
  return MAT_C_EMPTY;
}

// Matches classOf case by case, so class and storage type agree; Bool again maps to uint8.
matio_types typeOf(varnel::DType t) {
  switch (t) {
    case varnel::DType::Float64: return MAT_T_DOUBLE;
    case varnel::DType::Float32: return MAT_T_SINGLE;
    case varnel::DType::UInt8: return MAT_T_UINT8;
    case varnel::DType::Int8: return MAT_T_INT8;
    case varnel::DType::UInt16: return MAT_T_UINT16;
    case varnel::DType::Int16: return MAT_T_INT16;
    case varnel::DType::UInt32: return MAT_T_UINT32;
    case varnel::DType::Int32: return MAT_T_INT32;
    case varnel::DType::UInt64: return MAT_T_UINT64;
    case varnel::DType::Int64: return MAT_T_INT64;
    case varnel::DType::Bool: return MAT_T_UINT8;
  }
  return MAT_T_UNKNOWN;
}

// Built variables own their data (matio copies it).
matvar_t* build(const MatVar& v) {
  switch (v.kind) {
    case MatVar::Kind::Text: {
      // Text becomes a 1×N char row, where N is the text's byte count.
      size_t dims[2] = {1, v.text.size()};
      return Mat_VarCreate(v.name.c_str(), MAT_C_CHAR, MAT_T_UTF8, 2, dims, const_cast<char*>(v.text.data()), 0);
    }
    case MatVar::Kind::Struct: {
      size_t dims[2] = {1, 1};
      std::vector<const char*> names;
      for (const auto& f : v.fields) names.push_back(f.name.c_str());
      // The field-name list ends with a null pointer. The names point into v.fields, which
      // outlives the call.
      names.push_back(nullptr);
      matvar_t* s = Mat_VarCreateStruct2(v.name.c_str(), 2, dims, names.data());
      // Each field is built recursively and placed at element 0, the only element of the 1×1
      // struct.
      for (const auto& f : v.fields) Mat_VarSetStructFieldByName(s, f.name.c_str(), 0, build(f));
      return s;
    }
    case MatVar::Kind::Cell: {
      std::vector<size_t> dims(v.cellShape.begin(), v.cellShape.end());
      matvar_t* c = Mat_VarCreate(v.name.c_str(), MAT_C_CELL, MAT_T_CELL, static_cast<int>(dims.size()), dims.data(),
                                  nullptr, 0);
      // Row-major items to their column-major places.
      const auto count = static_cast<std::int64_t>(v.fields.size());
      // Worked example for cellShape {2, 3}: row-major item 4 splits into index (1, 1).
      // Column-major placement then gives 1·1 + 1·2 = 3, so the item lands in cell 3.
      for (std::int64_t i = 0; i < count; ++i) {
        std::int64_t rest = i, at = 0, stride = 1;
        std::vector<std::int64_t> index(dims.size());
        for (std::size_t a = dims.size(); a-- > 0;) {
          index[a] = rest % static_cast<std::int64_t>(dims[a]);
          rest /= static_cast<std::int64_t>(dims[a]);
        }
        for (std::size_t a = 0; a < dims.size(); ++a) {
          at += index[a] * stride;
          stride *= static_cast<std::int64_t>(dims[a]);
        }
        Mat_VarSetCell(c, static_cast<int>(at), build(v.fields[static_cast<std::size_t>(i)]));
      }
      return c;
    }
    case MatVar::Kind::Array: break;
  }
  // Column-major data: the row-major bytes of the array with its axes reversed.
  const auto& a = v.array;
  std::vector<int> axes(static_cast<std::size_t>(a.ndim()));
  for (std::size_t i = 0; i < axes.size(); ++i) axes[i] = a.ndim() - 1 - static_cast<int>(i);
  const varnel::NdArray columnMajor = a.permuted(axes);
  std::vector<size_t> dims(a.shape().begin(), a.shape().end());
  // A 1-D array of n elements becomes an n×1 column, since a MAT variable has at least two
  // dimensions.
  if (dims.size() == 1) dims.push_back(1);
  // dims keep the original shape in its own order, which is the order MATLAB reports; only the
  // data order was reversed.
  return Mat_VarCreate(v.name.c_str(), classOf(a.dtype()), typeOf(a.dtype()), static_cast<int>(dims.size()),
                       dims.data(), const_cast<std::byte*>(columnMajor.bytes()),
                       a.dtype() == varnel::DType::Bool ? MAT_F_LOGICAL : 0);
}

// An object's MATLAB_fields (MATLAB's lists of characters) replaced by an
// attribute of the same names and dataspace: of the type typeFor gives for
// the names, holding what write stores.
void rewriteFieldList(hid_t object, const std::function<hid_t(const std::vector<std::string>&)>& typeFor,
                      const std::function<void(hid_t attribute, hid_t type, const std::vector<std::string>&)>& write) {
  // Reads the old lists with their stored vlen type and copies them into std::string. It then
  // returns the HDF5-allocated memory with H5Dvlen_reclaim before the attribute is deleted and
  // recreated under the same name.
  const hid_t attribute = H5Aopen(object, "MATLAB_fields", H5P_DEFAULT);
  const hid_t stored = H5Aget_type(attribute), space = H5Aget_space(attribute);
  std::vector<hvl_t> lists(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
  H5Aread(attribute, stored, lists.data());
  H5Aclose(attribute);
  std::vector<std::string> names;
  for (const hvl_t& l : lists) names.emplace_back(static_cast<const char*>(l.p), l.len);
  H5Dvlen_reclaim(stored, space, H5P_DEFAULT, lists.data());
  H5Adelete(object, "MATLAB_fields");
  const hid_t type = typeFor(names);
  // Reusing the original dataspace gives the new attribute one entry per field name. The type from
  // typeFor is closed below, so typeFor must hand over a new one.
  const hid_t replaced = H5Acreate2(object, "MATLAB_fields", type, space, H5P_DEFAULT, H5P_DEFAULT);
  write(replaced, type, names);
  H5Aclose(replaced);
  H5Tclose(type);
  H5Tclose(stored);
  H5Sclose(space);
}

}  // namespace

void writeMat(const Path& path, const std::vector<MatVar>& variables, MatFlavour flavour) {
  // V73 selects the HDF5-based format; V5 and V5Compressed both make a version 5 file.
  mat_t* mat = Mat_CreateVer(path.c_str(), nullptr, flavour == MatFlavour::V73 ? MAT_FT_MAT73 : MAT_FT_MAT5);
  if (!mat) throw std::runtime_error("cannot create " + path.string());
  for (const auto& v : variables) {
    matvar_t* var = build(v);
    // Only V5 writes uncompressed; V5Compressed and V73 use zlib. Each variable is freed right
    // after writing.
    Mat_VarWrite(mat, var, flavour == MatFlavour::V5 ? MAT_COMPRESSION_NONE : MAT_COMPRESSION_ZLIB);
    Mat_VarFree(var);
  }
  Mat_Close(mat);
}

void setMatlabClass(std::int64_t object, const std::string& className, bool nullPadded) {
  const hid_t text = H5Tcopy(H5T_C_S1);
  // The string type is exactly as wide as the name. It keeps HDF5's default null-terminated
  // padding unless nullPadded is set.
  H5Tset_size(text, className.size());
  if (nullPadded) H5Tset_strpad(text, H5T_STR_NULLPAD);
  const hid_t scalar = H5Screate(H5S_SCALAR);
  const hid_t attribute = H5Acreate2(object, "MATLAB_class", text, scalar, H5P_DEFAULT, H5P_DEFAULT);
  H5Awrite(attribute, text, className.data());
  H5Aclose(attribute);
  H5Sclose(scalar);
  H5Tclose(text);
}

void writeMat73File(const Path& path, const std::function<void(std::int64_t file)>& build, bool latestFormat) {
  const hid_t create = H5Pcreate(H5P_FILE_CREATE);
  // Reserves 512 bytes ahead of the HDF5 data for the MAT header written below.
  H5Pset_userblock(create, 512);
  const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
  if (latestFormat) H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, create, access);
  H5Pclose(create);
  H5Pclose(access);
  if (file < 0) throw std::runtime_error("cannot create " + path.string());
  build(file);
  // The file is closed first so HDF5 is done with it. The fstream opened in in|out mode then
  // overwrites the first 128 bytes without truncating the file.
  H5Fclose(file);
  // The MAT header in the user block: text, then version 0x0200 and the endian mark.
  char header[128];
  // Spaces pad the text, which is copied without its terminating null; bytes 116 to 123 are
  // zeroed.
  std::memset(header, ' ', sizeof header);
  const char text73[] = "MATLAB 7.3 MAT-file, Platform: GLNXA64, Created by: fixtures HDF5 schema 1.00 .";
  std::memcpy(header, text73, sizeof text73 - 1);
  std::memset(header + 116, 0, 8);
  header[124] = 0, header[125] = 2, header[126] = 'I', header[127] = 'M';
  std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
  out.write(header, sizeof header);
}

void writeMat73Datasets(const Path& path, const std::vector<Mat73Dataset>& datasets) {
  writeMat73File(path, [&](hid_t file) {
    for (const Mat73Dataset& d : datasets) {
      // Each offered element type gives a little-endian file type, the native memory type and the
      // MATLAB class name. Any other type throws before its dataset is created.
      const auto [fileType, memoryType, className] = [&]() -> std::tuple<hid_t, hid_t, std::string> {
        switch (d.array.dtype()) {
          case varnel::DType::UInt8: return {H5T_STD_U8LE, H5T_NATIVE_UINT8, "uint8"};
          case varnel::DType::UInt16: return {H5T_STD_U16LE, H5T_NATIVE_UINT16, "uint16"};
          case varnel::DType::Float32: return {H5T_IEEE_F32LE, H5T_NATIVE_FLOAT, "single"};
          case varnel::DType::Float64: return {H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, "double"};
          default: throw std::invalid_argument("writeMat73Datasets: element type not offered");
        }
      }();
      // HDF5's row-major axes are MATLAB's reversed.
      std::vector<hsize_t> dims(d.array.shape().rbegin(), d.array.shape().rend()), chunks(d.chunk.rbegin(), d.chunk.rend());
      // Example: a (2, 3, 4) array gets HDF5 dims (4, 3, 2), and a chunk given as {2, 3, 1} is set
      // as {1, 3, 2}.
      const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
      const hid_t layout = H5Pcreate(H5P_DATASET_CREATE);
      // An empty chunk means a contiguous dataset, and the filters are then ignored. Shuffle is
      // added before deflate so it runs first, and deflate uses level 3.
      if (!chunks.empty()) {
        H5Pset_chunk(layout, static_cast<int>(chunks.size()), chunks.data());
        if (d.filters == ChunkFilters::ShuffleDeflate) H5Pset_shuffle(layout);
        if (d.filters != ChunkFilters::None) H5Pset_deflate(layout, 3);
      }
      const hid_t data = H5Dcreate2(file, d.name.c_str(), fileType, space, H5P_DEFAULT, layout, H5P_DEFAULT);
      std::vector<int> axes(static_cast<std::size_t>(d.array.ndim()));
      for (std::size_t i = 0; i < axes.size(); ++i) axes[i] = d.array.ndim() - 1 - static_cast<int>(i);
      // Reversing the axes and copying gives a contiguous buffer whose row-major order matches the
      // reversed HDF5 dims.
      const varnel::NdArray columnMajor = d.array.permuted(axes).copy();
      H5Dwrite(data, memoryType, H5S_ALL, H5S_ALL, H5P_DEFAULT, columnMajor.bytes());
      setMatlabClass(data, className, d.nullPaddedClass);
      H5Sclose(space);
      H5Dclose(data);
      H5Pclose(layout);
    }
  });
}

void writeMat73Chunked(const Path& path, const std::string& name, const varnel::NdArray& array,
                       const varnel::Shape& chunk, ChunkFilters filters) {
  writeMat73Datasets(path, {{name, array, chunk, filters}});
}

void restyleMat73(const Path& path, ClassStrings classes, bool dropFieldLists) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  if (file < 0) throw std::runtime_error("cannot open " + path.string());
  // The options reach the captureless visitor through its void* argument.
  struct Style {
    ClassStrings classes;
    bool dropFieldLists;
  } style{classes, dropFieldLists};
  H5Ovisit2(
      file, H5_INDEX_NAME, H5_ITER_INC,
      [](hid_t root, const char* name, const H5O_info_t*, void* data) -> herr_t {
        const auto& style = *static_cast<Style*>(data);
        // H5Ovisit2 calls this for every object reachable from the file's root, the root group
        // included.
        const hid_t object = H5Oopen(root, name, H5P_DEFAULT);
        // Dropping comes first, so with dropFieldLists the null-padded rewrite below finds no
        // field list to convert.
        if (style.dropFieldLists && H5Aexists(object, "MATLAB_fields") > 0) H5Adelete(object, "MATLAB_fields");
        if (style.classes == ClassStrings::NullPadded && H5Aexists(object, "MATLAB_fields") > 0) {
          // numpy's bytes: lists of null-padded one-byte strings.
          rewriteFieldList(
              object,
              [](const std::vector<std::string>&) {
                const hid_t character = H5Tcopy(H5T_C_S1);
                H5Tset_size(character, 1);
                H5Tset_strpad(character, H5T_STR_NULLPAD);
                const hid_t lists = H5Tvlen_create(character);
                H5Tclose(character);
                return lists;
              },
              [](hid_t attribute, hid_t type, const std::vector<std::string>& names) {
                std::vector<hvl_t> lists;
                // Each hvl_t points into a string in names, and those strings stay alive until
                // H5Awrite returns.
                for (const std::string& n : names) lists.push_back({n.size(), const_cast<char*>(n.data())});
                H5Awrite(attribute, type, lists.data());
              });
        }
        if (style.classes != ClassStrings::AsWritten && H5Aexists(object, "MATLAB_class") > 0) {
          const hid_t attribute = H5Aopen(object, "MATLAB_class", H5P_DEFAULT);
          const hid_t type = H5Aget_type(attribute);
          // The buffer is as long as the stored type, so the fixed-length rewrite keeps the old
          // width.
          std::string text(H5Tget_size(type), '\0');
          H5Aread(attribute, type, text.data());
          H5Tclose(type);
          H5Aclose(attribute);
          H5Adelete(object, "MATLAB_class");
          const hid_t written = H5Tcopy(H5T_C_S1);
          const hid_t scalar = H5Screate(H5S_SCALAR);
          const char* value = text.c_str();
          if (style.classes == ClassStrings::VariableLength) {
            H5Tset_size(written, H5T_VARIABLE);
            H5Tset_cset(written, H5T_CSET_UTF8);
          } else {
            H5Tset_size(written, text.size());
            H5Tset_strpad(written, H5T_STR_NULLPAD);
          }
          const hid_t replaced = H5Acreate2(object, "MATLAB_class", written, scalar, H5P_DEFAULT, H5P_DEFAULT);
          // A variable-length string is written from the address of a char pointer, a fixed-length
          // one from the characters themselves.
          H5Awrite(replaced, written, style.classes == ClassStrings::VariableLength ? static_cast<const void*>(&value)
                                                                                   : static_cast<const void*>(value));
          H5Aclose(replaced);
          H5Sclose(scalar);
          H5Tclose(written);
        }
        H5Oclose(object);
        // Returning 0 lets the visit continue to the next object.
        return 0;
      },
      &style, H5O_INFO_BASIC);
  H5Fclose(file);
}

void storeFieldListsFixedLength(const Path& path, std::size_t width) {
  const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  if (file < 0) throw std::runtime_error("cannot open " + path.string());
  H5Ovisit2(
      file, H5_INDEX_NAME, H5_ITER_INC,
      [](hid_t root, const char* name, const H5O_info_t*, void* data) -> herr_t {
        const std::size_t width = *static_cast<const std::size_t*>(data);
        const hid_t object = H5Oopen(root, name, H5P_DEFAULT);
        if (H5Aexists(object, "MATLAB_fields") > 0)
          rewriteFieldList(
              object,
              [&](const std::vector<std::string>& names) {
                // Worked example: names "ab" and "xyz" with width 0 give size 3, and with width 8
                // they give size 8. The size never falls below 1.
                std::size_t size = std::max<std::size_t>(width, 1);
                for (const std::string& n : names) size = std::max(size, n.size());
                const hid_t strings = H5Tcopy(H5T_C_S1);
                H5Tset_size(strings, size);
                H5Tset_strpad(strings, H5T_STR_NULLPAD);
                return strings;
              },
              [](hid_t attribute, hid_t type, const std::vector<std::string>& names) {
                const std::size_t size = H5Tget_size(type);
                std::string bytes(names.size() * size, '\0');
                // Each name starts at i × size; the bytes after it stay null, which forms the
                // padding.
                for (std::size_t i = 0; i < names.size(); ++i) bytes.replace(i * size, names[i].size(), names[i]);
                H5Awrite(attribute, type, bytes.data());
              });
        H5Oclose(object);
        return 0;
      },
      &width, H5O_INFO_BASIC);
  H5Fclose(file);
}

void writeDicomImage(const Path& path, const varnel::NdArray& pixels, bool rle) {
  gdcm::ImageWriter writer;
  gdcm::Image& image = writer.GetImage();
  image.SetNumberOfDimensions(3);
  // GDCM's dimensions run columns, rows, frames, the reverse of the array's axes.
  image.SetDimension(0, static_cast<unsigned>(pixels.dim(2)));
  image.SetDimension(1, static_cast<unsigned>(pixels.dim(1)));
  image.SetDimension(2, static_cast<unsigned>(pixels.dim(0)));
  // Any element type other than UInt16 is declared as 8-bit.
  image.SetPixelFormat(pixels.dtype() == varnel::DType::UInt16 ? gdcm::PixelFormat::UINT16 : gdcm::PixelFormat::UINT8);
  image.SetPhotometricInterpretation(gdcm::PhotometricInterpretation::MONOCHROME2);
  image.SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
  gdcm::DataElement data(gdcm::Tag(0x7fe0, 0x0010));
  // The array's bytes go into Pixel Data (7FE0,0010) unchanged, in row-major order.
  data.SetByteValue(reinterpret_cast<const char*>(pixels.bytes()), static_cast<uint32_t>(pixels.byteSize()));
  image.SetDataElement(data);
  // The image is transcoded into a new one, which replaces the writer's image. A failed transcode
  // throws before any file is written.
  if (rle) {
    gdcm::ImageChangeTransferSyntax change;
    change.SetTransferSyntax(gdcm::TransferSyntax::RLELossless);
    change.SetInput(image);
    if (!change.Change()) throw std::runtime_error("RLE compression failed");
    writer.SetImage(change.GetOutput());
  }
  writer.SetFileName(path.c_str());
  if (!writer.Write()) throw std::runtime_error("cannot write " + path.string());
}

void writeDicomDocument(const Path& path, const std::string& bytes, const std::string& mime) {
  gdcm::Writer writer;
  gdcm::File& file = writer.GetFile();
  gdcm::DataSet& ds = file.GetDataSet();
  auto put = [&ds](gdcm::Tag tag, gdcm::VR vr, std::string value) {
    // DICOM values have even length, so an odd one gets a null pad for OB and a space otherwise.
    if (value.size() % 2) value.push_back(vr == gdcm::VR::OB ? '\0' : ' ');
    gdcm::DataElement e(tag);
    e.SetVR(vr);
    e.SetByteValue(value.data(), static_cast<uint32_t>(value.size()));
    ds.Insert(e);
  };
  gdcm::UIDGenerator uid;
  // SOP Class UID first, then a SOP Instance UID generated fresh for each file, then the MIME type
  // and the document bytes.
  put(gdcm::Tag(0x0008, 0x0016), gdcm::VR::UI, "1.2.840.10008.5.1.4.1.1.104.1");
  put(gdcm::Tag(0x0008, 0x0018), gdcm::VR::UI, uid.Generate());
  put(gdcm::Tag(0x0042, 0x0012), gdcm::VR::LO, mime);
  put(gdcm::Tag(0x0042, 0x0011), gdcm::VR::OB, bytes);
  file.GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
  writer.SetFileName(path.c_str());
  if (!writer.Write()) throw std::runtime_error("cannot write " + path.string());
}

std::string readBytes(const Path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file; a file that cannot be opened yields an empty string rather than an
  // error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const Path& path, const std::string& bytes) {
  // Creates or truncates the file. The temporary stream closes at the end of the statement, and
  // write failures go unreported.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace fixtures
