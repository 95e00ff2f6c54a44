// scan-studio: ScanStudio's inference services on the command line.
//
//   scan-studio devices
//   scan-studio make-demo [-o DIR] [--shape F,R,C] [--seed N]
//   scan-studio segment VOLUME -o CURVES.vrn [--channels 1|3] [--device N]
//                       [--crop-top T --crop-bottom B]
//
// Results go to files or standard output; progress and the services' log
// lines go to standard error.

#include <QCoreApplication>
#include <QStringList>

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "host/utils/FileIO.h"
#include "host/utils/ONNXProvider.h"
#include "host/core/Parallel.h"
#include "tools/scan-studio/Phantom.h"
#include "varnel_ext_scan_studio/InferenceServices.h"
#include "varnel_ext_scan_studio/VolumeReaders.h"

namespace {

constexpr const char* kUsage =
    "usage: scan-studio devices\n"
    "       scan-studio make-demo [-o DIR] [--shape F,R,C] [--seed N]\n"
    "       scan-studio segment VOLUME -o CURVES.vrn [--channels 1|3] [--device N]\n"
    "                           [--crop-top T --crop-bottom B]\n";

// A mistake in the command line (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Options of the form "--name value" after the positional arguments.
struct Arguments {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;

  Arguments(const QStringList& args, const std::vector<std::string>& known) {
    for (qsizetype i = 0; i < args.size(); ++i) {
      const std::string arg = args[i].toStdString();
      if (arg.rfind("-", 0) != 0) {
        positional.push_back(arg);
        continue;
      }
      if (std::find(known.begin(), known.end(), arg) == known.end()) throw UsageError("unknown option " + arg);
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      options[arg] = args[++i].toStdString();
    }
  }
  std::optional<std::string> text(const std::string& name) const {
    const auto it = options.find(name);
    return it == options.end() ? std::nullopt : std::optional(it->second);
  }
  std::int64_t integer(const std::string& name, std::int64_t fallback) const {
    const auto value = text(name);
    if (!value) return fallback;
    std::size_t used = 0;
    try {
      const std::int64_t n = std::stoll(*value, &used);
      if (used == value->size()) return n;
    } catch (const std::exception&) {
    }
    throw UsageError(name + " takes a whole number, not \"" + *value + "\"");
  }
};

void progress(const std::string& line) { std::cerr << line << std::endl; }

int devices() {
  for (const varnel::DeviceRecord& d : varnel::get_available_devices())
    std::cout << d.provider.value_or("?") << '\t' << (d.device_id ? std::to_string(*d.device_id) : "?") << '\t'
              << d.name.value_or("?") << '\n';
  return 0;
}

int makeDemo(const Arguments& args) {
  if (!args.positional.empty()) throw UsageError("make-demo takes no file names; use -o DIR");
  scan_studio::PhantomOptions options{.frames = 128, .rows = 496, .columns = 256};
  if (const auto shape = args.text("--shape")) {
    const QStringList parts = QString::fromStdString(*shape).split(',');
    bool ok = parts.size() == 3;
    std::int64_t values[3] = {};
    for (int i = 0; ok && i < 3; ++i) values[i] = parts[i].trimmed().toLongLong(&ok);
    if (!ok) throw UsageError("--shape takes three whole numbers F,R,C");
    options.frames = values[0];
    options.rows = values[1];
    options.columns = values[2];
  }
  options.seed = static_cast<std::uint32_t>(args.integer("--seed", options.seed));
  const std::filesystem::path dir = args.text("-o").value_or(".");
  std::filesystem::create_directories(dir);

  progress("Drawing a " + std::to_string(options.frames) + " x " + std::to_string(options.rows) + " x " +
           std::to_string(options.columns) + " phantom...");
  const scan_studio::Phantom phantom = scan_studio::makePhantom(options);
  // Named as the workbench pairs files: ".ssada" is the OCTA companion of
  // ".foct", and boundary files share the scan's stem.
  const std::pair<const char*, const varnel::NdArray*> volumes[] = {{"phantom.foct", &phantom.oct},
                                                                    {"phantom.ssada", &phantom.octa}};
  for (const auto& [name, volume] : volumes) {
    progress("Writing " + (dir / name).string());
    varnel::FileIO::write_volume_file(dir / name, *volume);
  }
  progress("Writing " + (dir / "phantom.vrn").string());
  varnel::FileIO::write_curve_vrn_file(dir / "phantom.vrn", *phantom.truth);
  return 0;
}

int segment(const Arguments& args) {
  if (args.positional.size() != 1) throw UsageError("segment takes one volume file");
  const auto out = args.text("-o");
  if (!out) throw UsageError("segment needs -o CURVES.vrn");
  // The host writes boundaries as .vrn files alone: another ending would name a file that is not what it says.
  if (varnel::FileIO::extension(*out) != ".vrn")
    throw UsageError("segment writes its boundaries as a .vrn file; \"" + *out + "\" names another kind");
  const std::int64_t channels = args.integer("--channels", 3);
  if (channels != 1 && channels != 3) throw UsageError("--channels is 1 or 3");
  if (args.text("--crop-top").has_value() != args.text("--crop-bottom").has_value())
    throw UsageError("--crop-top and --crop-bottom go together");

  // A one-shot run touches only memory it has not used before. On virtual
  // machines that hand free memory back to the host, fresh huge pages are the
  // slow case (each 2 MB comes back from the host), and freshly mapped small
  // pages cost less than half as much.
  prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);

  // The model store prints its provisioning lines on standard output; for
  // this command they are progress, so they join the rest on standard error.
  std::fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);

  // The volume is read and made ready for the model while the model opens;
  // neither needs the other.
  const scan_studio::InferenceServices& services = scan_studio::InferenceServices::instance();
  const scan_studio::SegmentationOptions options{.input_channels = channels,
                                                 .crop_top = args.integer("--crop-top", 0),
                                                 .crop_bottom = args.integer("--crop-bottom", 0),
                                                 .fluid_mask = false};
  progress("Reading " + args.positional.front());
  auto preparing = std::async(std::launch::async, [&args, &services, &options] {
    auto volume = std::make_shared<const varnel::NdArray>(scan_studio::readers::readAnyVolume(args.positional.front()));
    scan_studio::PreparedVolume prepared = services.prepare_segmentation(volume, options);
    varnel::releaseInBackground(std::move(volume));
    return prepared;
  });
  progress("Opening the " + std::to_string(channels) + "-channel model...");
  const auto session =
      services.get_model_session({.device_id = args.integer("--device", -1), .input_channels = channels});
  scan_studio::PreparedVolume prepared = preparing.get();
  progress("Segmenting...");
  const scan_studio::SegmentationResult result = services.segment_prepared(session.get(), std::move(prepared), options);
  progress("Writing " + *out);
  varnel::FileIO::write_curve_vrn_file(*out, *result.curve_data);
  // The curves are on disk and their file closed. The rest (the session, the
  // labels, worker threads) needs no teardown, which would only unmap memory
  // page by page; the streams are flushed by hand.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

// The error and its causes, one per line.
void report(const std::exception& e, int depth = 0) {
  std::cerr << (depth == 0 ? "scan-studio: " : "  caused by: ") << e.what() << std::endl;
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& cause) {
    report(cause, depth + 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QStringList args = QCoreApplication::arguments().mid(1);
  if (args.isEmpty() || args.front() == "--help" || args.front() == "-h") {
    std::fputs(kUsage, args.isEmpty() ? stderr : stdout);
    return args.isEmpty() ? 2 : 0;
  }
  const QString command = args.takeFirst();
  try {
    if (command == "devices" && args.isEmpty()) return devices();
    if (command == "make-demo") return makeDemo(Arguments(args, {"-o", "--shape", "--seed"}));
    if (command == "segment")
      return segment(Arguments(args, {"-o", "--channels", "--device", "--crop-top", "--crop-bottom"}));
    throw UsageError("unknown command " + command.toStdString());
  } catch (const UsageError& e) {
    std::cerr << "scan-studio: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    report(e);
    return 1;
  }
}
