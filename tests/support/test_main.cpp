// The main of every test executable: a GUI application on the offscreen platform exists for the whole
// run, because converting documents needs Qt's font database.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "app/logging.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication app(argc, argv);
    // KESTREL_TEST_LOG=1 shows the program's log lines while a test runs.
    if (!qEnvironmentVariableIsEmpty("KESTREL_TEST_LOG")) {
        kestrel::app::logger().add_handler(std::make_shared<kestrel::app::StreamHandler>(stderr));
        kestrel::app::logger("kestrel").set_level(kestrel::app::Level::debug);
    }
    return RUN_ALL_TESTS();
}
