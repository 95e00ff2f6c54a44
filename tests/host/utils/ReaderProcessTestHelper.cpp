// A reader process whose readers misbehave on cue, for ReaderProcessTest.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

#include "host/utils/FileIO.h"
#include "host/utils/ReaderProcess.h"

// The readers below answer by name; each gets the file path and the argument string, and either
// returns a Value or crashes, hangs, exits or throws on cue, so that ReaderProcessTest can check
// how each outcome comes back.
int main(int argc, char** argv) {
  using varnel::Value;
  using Path = std::filesystem::path;
  const std::map<std::string, varnel::IsolatedReader> readers = {
      {"tree",
       [](const Path& file, const std::string& argument) -> Value {
         varnel::NdArray volume(varnel::DType::UInt16, {3, 40, 50});
         // i % 65521 keeps every value within UInt16; the test checks every 97th element against
         // the same formula.
         for (std::int64_t i = 0; i < volume.size(); ++i) volume.set(i, static_cast<double>(i % 65521));
         varnel::Dict d;
         d.set("file", file.string());
         d.set("argument", argument);
         d.set("numbers", varnel::List{Value(), Value(true), Value(std::int64_t{-7}), Value(2.5)});
         d.set("volume", volume);
         d.set("mask", varnel::NdArray::fromVector<bool>({1, 3}, {true, false, true}));
         d.set("empty", varnel::NdArray(varnel::DType::Float32, {0, 4}));
         // Unlike the other arrays, this one comes from ReaderProcess::allocate; its six values
         // run 0, 0.5, 1, 1.5, 2, 2.5.
         varnel::NdArray placed = varnel::ReaderProcess::allocate(varnel::DType::Float64, {2, 3});
         for (std::int64_t i = 0; i < placed.size(); ++i) placed.set(i, 0.5 * static_cast<double>(i));
         d.set("placed", placed);
         return d;
       }},
      // A struct of 200,000 fields, as a wide struct of a file is handed over.
      {"wide",
       [](const Path&, const std::string&) -> Value {
         varnel::DictBuilder fields;
         // Fields f0 to f199999 each hold their own index; the test stops the decode after the
         // first field.
         for (std::int64_t i = 0; i < 200000; ++i) fields.set("f" + std::to_string(i), i);
         varnel::Dict d;
         d.set("s", fields.take());
         return d;
       }},
      {"crash",
       [](const Path&, const std::string&) -> Value {
         // Written to stderr before the crash; the test expects this text in the log, not in the
         // error message.
         std::fputs("HDF5-DIAG: a stack\n  of lines\n", stderr);
         // SIGSEGV ends the process with signal 11, which the expected message names; the return
         // is never reached.
         std::raise(SIGSEGV);
         return {};
       }},
      {"hang", [](const Path&, const std::string&) -> Value { std::this_thread::sleep_for(std::chrono::minutes(5)); return {}; }},
      // Notes its process id in the file named by the argument, then hangs.
      {"hang-noting-pid",
       [](const Path&, const std::string& argument) -> Value {
         const std::string pid = std::to_string(::getpid());
         // The pid goes to a .tmp file that is then renamed, so the test waiting on the file never
         // reads a half-written number.
         const Path tmp = argument + ".tmp";
         if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
           std::fputs(pid.c_str(), f);
           std::fclose(f);
           std::filesystem::rename(tmp, argument);
         }
         // Five minutes outlasts the test's wait, so the read ends only by being stopped.
         std::this_thread::sleep_for(std::chrono::minutes(5));
         return {};
       }},
      {"exit", [](const Path&, const std::string&) -> Value { std::_Exit(3); }},
      {"damaged", [](const Path& file, const std::string&) -> Value { throw varnel::FileReadError(file.string() + ": damaged: bad"); }},
      {"absent", [](const Path& file, const std::string&) -> Value { throw varnel::FileNotFound("file not found: " + file.string()); }},
      {"other", [](const Path&, const std::string&) -> Value { throw std::logic_error("out of order"); }},
      // Fails to allocate, leaving a library whose shutdown then crashes.
      {"no-memory",
       [](const Path&, const std::string&) -> Value {
         // Registered before the throw, so the process crashes at exit after the failure is
         // reported.
         std::atexit([] { std::raise(SIGSEGV); });
         throw std::bad_alloc();
       }},
  };
  // serve's result becomes the process's exit status.
  return varnel::ReaderProcess::serve(argc, argv, readers);
}
