#pragma once
// The application's own bundled files: the tips, the permission texts and the
// tutorial movie, compiled into the program.
#include <QByteArray>
#include <QIcon>
#include <QString>
#include <optional>

namespace pm {

// Registers the bundled files. Idempotent.
void initAppResources();
// The resource path of a bundled file ("tips.json" -> ":/pmapp/tips.json").
QString appResourcePath(const QString& fileName);
// The bytes of a bundled file, or none when it is not bundled. A test may
// point a name at a file of its own (none restores the bundled one).
std::optional<QByteArray> readAppResource(const QString& fileName);
void overrideAppResource(const QString& fileName, const std::optional<QString>& path);

// The launcher entry's name without ".desktop", which is also the icon's name
// in the icon theme.
inline constexpr const char* kDesktopEntryId = "com.pelmarot.Pelmarot";
// The program's icon: the icon theme's, else the bundled drawing.
QIcon applicationIcon();

}  // namespace pm
