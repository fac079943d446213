#pragma once

#include <QList>
#include <QString>

// The files below a folder, in the order every scan takes them: the files of a folder in name
// order ignoring case, then each subfolder in the same order, walked completely before the
// next. A folder without files of its own is still walked into: data/maps/m.bin must be found
// even when data/ holds only maps/. Hidden files and folders are never walked.
//
// Whatever the walk passes over is kept with its reason, for a caller that must account for
// every name (the publisher); the updater's scan ignores it.
namespace FileWalk {

enum class Links {
    // A link counts as what it points to. A link to a folder that is being walked (one above
    // it) is not walked again, since that would never end.
    Follow,
    // Links are passed over and reported, never followed.
    Refuse,
};

struct File
{
    QString path; // relative to the root, "/" between levels
    qint64 size = 0;
    // When the content and the file's metadata last changed, in nanoseconds as precise as the
    // file system keeps them: a file whose stamps and size are unchanged was not written since.
    qint64 modified = 0;
    qint64 changed = 0;
};

enum class Skip {
    Hidden, // its name starts with "."
    Link, // a symbolic link (Links::Refuse), or one to nothing or to a folder above it
    Unreadable, // a folder whose names could not be read, or a name that could not be examined
    BlankAtEdge, // its path begins or ends with white space, which a list file drops
    UndecodableName, // its name is not valid in the file system's encoding (UTF-8)
    NotAFile, // a device, pipe or socket
};

struct Skipped
{
    // As File::path, with "/" at the end for a folder. An undecodable name is shown with its
    // bytes outside printable ASCII as \xHH; the root itself is "".
    QString path;
    Skip reason;
};

struct Result
{
    QList<File> files;
    QList<Skipped> skipped;
};

// A missing root is walked as an empty folder.
Result walk(const QString &root, Links links);

// The size and stamps of one regular file, as walk() takes them, without following a link.
// False when the path is not a regular file.
bool examine(const QString &path, File *file);

} // namespace FileWalk
