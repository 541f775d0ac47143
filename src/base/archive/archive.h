// libarchive for the rooms that read archives: the library's own interface, with the
// library opened at the first call rather than by the dynamic loader at every start.
#pragma once

#include <archive.h>
#include <archive_entry.h>
