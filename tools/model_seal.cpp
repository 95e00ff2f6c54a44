// model-seal: seals an ONNX model into ScanStudio's model file format (.enc)
// with the model key of the package manifest (or its environment variable).
//   model-seal --manifest extension.json model.onnx model.enc

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "varnel_ext_scan_studio/utils/ModelCipher.h"

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "--manifest") {
    std::fprintf(stderr, "usage: model-seal --manifest extension.json model.onnx model.enc\n");
    return 2;
  }
  try {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[3]);
    const std::vector<std::uint8_t> onnx((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::uint8_t> sealed = scan_studio::sealModel(onnx, scan_studio::resolveModelKey(argv[2]));
    const std::string tmp = std::string(argv[4]) + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
      if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), argv[4]) != 0) throw std::runtime_error(std::string("cannot write ") + argv[4]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "model-seal: %s\n", e.what());
    return 1;
  }
  return 0;
}
