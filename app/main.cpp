#include "bootloaderdialogimpl.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    BootLoaderDialogImpl dialog(nullptr, false);
    app.exec();
    return 0;
}
