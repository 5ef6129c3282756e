// The main of the window's tests: one QApplication for the whole binary, on Qt's offscreen
// platform (no X server, no GL), with settings redirected to a temporary folder and the
// interface in Vietnamese, so texts compare against their keys.
#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <cstdlib>

#include "i18n/AppLanguage.h"
#include "i18n/Localization.h"
#include "support/TempDir.h"

namespace {

// The offscreen platform says at every shown window that it cannot pass size hints on; that
// is true and harmless, and would bury the tests' own output.
QtMessageHandler qtDefaultHandler = nullptr;
void quietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
    qtDefaultHandler(type, context, message);
}

}  // namespace

// Fontconfig keeps the font sets it builds for Qt's fallback fonts (the CJK and Thai texts)
// for the life of the process and never frees them: its own cache, not ours to leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qtDefaultHandler = qInstallMessageHandler(quietOffscreen);
    testing::InitGoogleTest(&argc, argv);
    veltrin::test::PathsRedirect paths;
    veltrin::Localization::shared().setLanguage(veltrin::AppLanguage::vietnamese);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
