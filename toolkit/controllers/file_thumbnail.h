// Small pictures of files for attachment tiles: the desktop's thumbnail of
// the file when its cache holds a valid one, else the file itself when it is
// a plain raster picture, else the themed icon of its content type; always
// scaled to fit the requested size, never larger. Files are outside input:
// pictures are decoded only by the safe decoder, never by format plug-ins.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/layer/image.h"

// The picture, made on the calling thread (it reads and decodes the file);
// main thread, for the icon theme. None when not even an icon is found.
// `icon_mode` asks for a thumbnail drawn as an icon; the desktop's
// thumbnails have one look, so it changes nothing here.
std::shared_ptr<const platform::image> make_file_thumbnail(const std::filesystem::path& path,
                                                           bool icon_mode, int width, int height);

// Reads and decodes the file, or sniffs its type and draws the type's icon,
// on a background queue, so that a large file does not hold the window; only
// the icon's look-up in the theme and `completion` run on the main queue.
// Any thread; returns at once.
void load_file_thumbnail(const std::filesystem::path& path, bool icon_mode,
                         std::function<void(std::shared_ptr<const platform::image>)> completion,
                         int width, int height);

// The picture scaled by one factor so that it fits width × height points
// (never enlarged), at its own pixels per point.
std::shared_ptr<const platform::image> image_fitting(const platform::image& picture, int width,
                                                     int height);
