// The program's version, the one its version information carries, given to
// the application object (QCoreApplication::applicationVersion).
#include "tovrin_version.h"

#include <QCoreApplication>

namespace {

const bool kVersionSet =
    (QCoreApplication::setApplicationVersion(QStringLiteral(TOVRIN_VERSION)), true);

}  // namespace
