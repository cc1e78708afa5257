// Mark files that the handler library writes into a converted folder when it registers the
// folder, and that the extension reads. Each is an empty regular file directly in the folder;
// its presence is the mark. Neither is ever served as a page: the show command refuses both
// names.
//
// - kProtectedMarkName: the folder belongs to a password-protected document. The extension's
//   folder scan deletes a marked folder that has no line in "CacheTable.txt", and a table line
//   without a password proof for a marked folder is dropped, so a protected conversion never
//   comes back unprotected after a restart.
// - kEncipheredMarkName: the conversion enciphered the folder's files. The show command
//   deciphers the files of exactly the folders that carry it, whatever the encryption setting
//   says by then.
// - kUnfinishedMarkName: a conversion is writing the folder's files, which go to disk without
//   a flush each (they can be made again). It is flushed to disk before the first page is
//   written, and removed only after every file of the folder has been flushed; start-up
//   deletes any folder that still carries it, so a folder whose pages a crash may have torn
//   never comes back.
//
// The first two are written before the folder is registered; a folder whose mark cannot be
// written is not registered.
#pragma once

inline constexpr const char* kProtectedMarkName = ".qd-protected";
inline constexpr const char* kEncipheredMarkName = ".qd-enciphered";
inline constexpr const char* kUnfinishedMarkName = ".qd-unfinished";
