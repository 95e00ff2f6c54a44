// A shared library that loads but is no extension: it lacks the factory.
#include <QtGlobal>

extern "C" Q_DECL_EXPORT int varnel_not_an_extension() { return 42; }
