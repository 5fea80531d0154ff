// Path texts of the front end: cleaning, joining and resolving configured
// paths, done on the text alone unless a function says otherwise.
#pragma once

#include <string>

// Shortest equivalent path: repeated "/" collapsed, "." elements dropped and
// ".." elements resolved against the element before them; "/.." at the root
// stays "/". An empty path gives ".".
std::string CleanPath(const std::string& path);

// The two joined with one "/" and cleaned; an empty part is left out.
std::string JoinPath(const std::string& first, const std::string& second);

// Everything before the last element, cleaned ("." without a "/").
std::string DirName(const std::string& path);

// Blanks removed at both ends; empty stays empty; an absolute path is
// cleaned; a relative one is joined to the base folder.
std::string ResolveAgainst(const std::string& base, const std::string& configured);

// Blanks (space, tab, CR, LF) removed at both ends.
std::string TrimBlanks(const std::string& text);

// True when the path exists and is a folder (symbolic links followed).
bool isDir(const std::string& path);

// The path with every symbolic link resolved; empty when it cannot be.
std::string RealPath(const std::string& path);

// Creates the folder and its missing parents with the given mode. Empty on
// success, else the system's error text.
std::string MakeFolders(const std::string& folder, unsigned mode);

// The whole content of a regular file; false when it cannot be opened or
// read, or is not a regular file.
bool ReadWholeFile(const std::string& path, std::string& content);
