// The Qt headers most of the program's files include, parsed once for the
// libraries that use widgets (orlumen_common_headers in CMakeLists.txt).
#pragma once

#include <QAction>
#include <QByteArray>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QList>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QObject>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
