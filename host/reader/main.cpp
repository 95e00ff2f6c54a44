// Reads one file for the host and hands the value back (see ReaderProcess).
#include "host/utils/FileIOInternal.h"
#include "host/utils/ReaderProcess.h"

int main(int argc, char** argv) { return varnel::ReaderProcess::serve(argc, argv, varnel::fileio::isolatedReaders()); }
