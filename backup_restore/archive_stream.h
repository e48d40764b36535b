#ifndef KIVOZEB_BACKUP_RESTORE_ARCHIVE_STREAM_H
#define KIVOZEB_BACKUP_RESTORE_ARCHIVE_STREAM_H

#include <cstddef>
#include <string>

// The first look at a backup archive, before tar is run on it: the archive
// is decompressed here, in this process and in pieces, counting what a
// decompressor and tar would have to get through, so that a small crafted
// file is refused before tar or its decompressor spends seconds or hundreds
// of MiB on it.
namespace KIVO::IPS::Backup {

/// The most compressed parts (gzip members, xz or bzip2 streams) an
/// archive may be made of. A compressor writes one, a parallel one a few
/// dozen for the sizes a backup may have; each part costs the decompressor
/// work even when it holds nothing, so millions of empty ones cost seconds.
inline constexpr size_t kMaxCompressedParts = 1024;
/// The most deflate blocks the gzip members of an archive may hold in all.
/// A compressor ends a block every few tens of KiB of input (a flushing one
/// every write), so an archive within the bounds takes a few thousand; an
/// empty block costs the decompressor up to a microsecond, and millions of
/// them fit in a small file.
inline constexpr size_t kMaxCompressedBlocks = 65536;
/// The longest name a GNU long-name or long-link record may give, and the
/// longest "path" or "linkpath" of a pax header: a name beyond it could not
/// pass the listing's line bound anyway, and tar holds the whole record.
inline constexpr size_t kMaxLongNameBytes = 16 * 1024;
/// The largest pax extended or global header record tar is let to hold.
inline constexpr size_t kMaxExtendedHeaderBytes = 1 << 20;
/// The most memory the xz decoder may ask for (its dictionary): enough for
/// the highest preset of the xz compressor.
inline constexpr unsigned long long kMaxUnpackMemoryBytes = 96ull << 20;

/// Reads the archive at `path` as tar would: plain (its first block a tar
/// header), gzip-, xz- or bzip2-compressed; another compressed form that
/// tar would hand to a decompressor is refused ("Backup file is compressed
/// in a form that is not read"). The decompressed archive is walked header
/// by header (pax "size" records followed, data skipped, the archive ending
/// at its first zero block), and refused, each with IPSParamException:
/// - a file larger than kMaxArchiveBytes ("Backup file is too large");
/// - more than kMaxArchiveBytes decompressed before the archive's end
///   ("Backup file is too large when unpacked");
/// - more than kMaxMembers member headers ("Backup file holds too many
///   members");
/// - a GNU long name or link, or a pax "path" or "linkpath", longer than
///   kMaxLongNameBytes ("Backup file lists a member with too long a name");
///   a pax header record larger than kMaxExtendedHeaderBytes ("Backup file
///   has too large an extended header");
/// - more than kMaxCompressedParts compressed parts ("Backup file is
///   compressed in too many parts"), counted on after the archive's end as
///   far as a decompressor feeding tar gets (parts without output run on to
///   the end of the file), up to kMaxArchiveBytes and a little more of
///   output in all;
/// - more than kMaxCompressedBlocks deflate blocks in the gzip members
///   ("Backup file is compressed in too many blocks");
/// - a compressed part that is damaged or cut short ("Backup file cannot be
///   read as an archive"), or one whose decoder would need more than
///   kMaxUnpackMemoryBytes ("Backup file needs too much memory to unpack");
/// - bytes other than zeros after the last gzip member ("Backup file is
///   compressed in a form that is not read" when they could begin one of
///   gzip's other forms, "Backup file cannot be read as an archive"
///   otherwise);
/// - where tar would read what is not read here the same way ("Backup file
///   cannot be read as an archive"): a block that is no header where a
///   header belongs, a malformed pax record, a pax "size" that is no
///   number, a "size" in a global header, sparse keys; a sparse member
///   ("Backup file member [<name>] is a sparse file", or "... is too
///   large" beyond kMaxMemberBytes).
/// A first block is a plain archive's only with a header's magic, as tar
/// takes it (an old header may begin like a compressed form, which tar then
/// decompresses). Bytes after the last complete xz or bzip2 part that begin
/// no other part are left to tar and its decompressor to judge, as is
/// everything about the members themselves (types, names, sizes).
void checkArchiveStream(const std::string& path);

}  // namespace KIVO::IPS::Backup

#endif
