#pragma once

#include <memory>

#include <QSettings>
#include <QString>
#include <QTest>
#include <QVariant>

// The program's settings store, in the config home CTest gives each test.
inline std::unique_ptr<QSettings> SettingsStore()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Velmorak Software"),
                                       QStringLiteral("Orlumen"));
}

// The store's folder and file under a config home (default: the test's own).
inline QString SettingsFolder(const QString& configHome = qEnvironmentVariable("XDG_CONFIG_HOME"))
{
    return configHome + QStringLiteral("/Velmorak Software");
}

inline QString SettingsFile(const QString& configHome = qEnvironmentVariable("XDG_CONFIG_HOME"))
{
    return SettingsFolder(configHome) + QStringLiteral("/Orlumen.conf");
}

inline void ClearSettings()
{
    const std::unique_ptr<QSettings> store = SettingsStore();
    store->clear();
    store->sync();
}

// Stores one value of the [TSettings] group and writes it out at once.
inline void StoreSetting(const QString& name, const QVariant& value)
{
    const std::unique_ptr<QSettings> store = SettingsStore();
    store->setValue(QStringLiteral("TSettings/") + name, value);
    store->sync();
    QCOMPARE(store->status(), QSettings::NoError);
}
