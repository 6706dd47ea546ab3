/*
 * Recognises file formats by their magic bytes. One ordered table pairs each MIME type with a
 * small test, and sniff_mime returns the type of the first test that passes. The tests are built
 * from a few helpers that compare bytes at fixed offsets, look into container headers or skip
 * leading blanks. Each helper copes with input that is too short by reporting no match. Because
 * several formats share the same opening bytes, the order of the table is part of the logic.
 */
#include "content/sniffer.h"

#include <array>
#include <cstdint>

namespace travik::content {
namespace {

using Bytes = std::string_view;

// The length is checked first because substr throws when the offset lies past the end. With 10
// bytes, a 5-byte signature at 257 needs 262, so the test is simply false.
bool at(Bytes b, std::size_t offset, std::string_view signature) {
  return b.size() >= offset + signature.size() && b.substr(offset, signature.size()) == signature;
}
// A literal converts to a string_view only up to its first NUL. Signatures containing NUL bytes
// must therefore be passed with an explicit length; "\0asm" without one would be empty and match
// everything.
bool starts(Bytes b, std::string_view signature) { return at(b, 0, signature); }
// Plain char may be signed, in which case 0xFF would read as -1 and fail a comparison with 0xFF.
// There is no bounds check here, so callers test the size beforehand.
std::uint8_t byte(Bytes b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

// ISO base media files: "ftyp" at 4, the major brand at 8.
std::string_view brand(Bytes b) { return at(b, 4, "ftyp") && b.size() >= 12 ? b.substr(8, 4) : std::string_view(); }

// Bytes 4 to 7 hold the chunk size, which varies from file to file and is left out of the
// comparison.
bool riff(Bytes b, std::string_view form) { return starts(b, "RIFF") && at(b, 8, form); }

// A zip whose first entry is the stored "mimetype" file of an OpenDocument-style package.
bool zip_mimetype(Bytes b, std::string_view mime) {
  // A zip local header takes 30 bytes, then comes the entry name. "mimetype" has 8 letters, so the
  // stored content begins at 38, provided the entry has no extra field. Only a prefix of the
  // content is compared: a type that continues after the wanted text, such as
  // "...opendocument.text-template", matches too.
  return starts(b, "PK\x03\x04") && at(b, 30, "mimetype") && at(b, 38, mime);
}

// An Office Open XML package: a zip that names its part folder among the first entries.
bool ooxml(Bytes b, std::string_view folder) {
  if (!starts(b, "PK\x03\x04")) return false;
  // Limits the search to the first 8192 bytes, so a large archive is not scanned to its end.
  Bytes head = b.substr(0, std::min<std::size_t>(b.size(), 8192));
  // A folder called "word/" could sit in any zip. One of these package entries has to appear as
  // well before the archive counts as an office document; otherwise it is left to the general zip
  // test.
  if (head.find("[Content_Types].xml") == Bytes::npos && head.find("_rels/.rels") == Bytes::npos) return false;
  return head.find(folder) != Bytes::npos;
}

// Only the input is folded to lower case, so the pattern has to be given in lower case or it can
// never match.
bool ascii_ci_starts(Bytes b, std::string_view lower) {
  if (b.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = b[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Steps over a UTF-8 byte order mark, then blanks, tabs and line ends. The mark is recognised only
// at the very start, not after blanks. Input made of nothing else gives an empty view.
Bytes skip_space(Bytes b) {
  std::size_t i = 0;
  if (starts(b, "\xEF\xBB\xBF")) i = 3;
  while (i < b.size() && (b[i] == ' ' || b[i] == '\t' || b[i] == '\n' || b[i] == '\r')) ++i;
  return b.substr(i);
}

// The test is a plain function pointer, so a lambda in the table can't capture anything. That also
// lets the whole table be a compile-time constant.
struct Signature {
  std::string_view mime;
  bool (*test)(Bytes);
};

// Narrow formats must stand before the wider ones that share their opening bytes. EPUB,
// OpenDocument and Office files are also zips, CR2 is also TIFF, WebM also begins like Matroska,
// Opus lies inside Ogg, and a Debian package is an ar archive. Put a new entry ahead of every test
// that would accept the same bytes, or it will never be reached.
constexpr std::array kSignatures = {
    // executables and binaries
    Signature{"application/wasm", [](Bytes b) { return starts(b, std::string_view("\0asm\x01\0\0\0", 8)); }},
    Signature{"application/x-executable", [](Bytes b) { return starts(b, "\x7f" "ELF"); }},
    Signature{"application/vnd.microsoft.portable-executable", [](Bytes b) { return starts(b, "MZ"); }},
    Signature{"application/java", [](Bytes b) { return starts(b, "\xCA\xFE\xBA\xBE"); }},
    Signature{"application/x-llvm", [](Bytes b) { return starts(b, "BC\xC0\xDE"); }},
    Signature{"application/x-mach-binary",
              [](Bytes b) {
                // Covers the 32-bit and 64-bit magic numbers, each in both byte orders.
                return starts(b, "\xFE\xED\xFA\xCE") || starts(b, "\xFE\xED\xFA\xCF") ||
                       starts(b, "\xCE\xFA\xED\xFE") || starts(b, "\xCF\xFA\xED\xFE");
              }},
    Signature{"application/vnd.android.dex", [](Bytes b) { return starts(b, "dex\n"); }},
    Signature{"application/vnd.android.dey", [](Bytes b) { return starts(b, "dey\n"); }},
    Signature{"application/x-x509-ca-cert", [](Bytes b) { return starts(b, "\x30\x82") && at(b, 4, "\x30\x82"); }},
    // e-books
    Signature{"application/epub+zip", [](Bytes b) { return zip_mimetype(b, "application/epub+zip"); }},
    Signature{"application/x-mobipocket-ebook", [](Bytes b) { return at(b, 60, "BOOKMOBI"); }},
    // images
    Signature{"image/jpeg", [](Bytes b) { return starts(b, "\xFF\xD8\xFF"); }},
    Signature{"image/jp2", [](Bytes b) { return starts(b, std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12)); }},
    Signature{"image/png", [](Bytes b) { return starts(b, "\x89PNG"); }},
    Signature{"image/gif", [](Bytes b) { return starts(b, "GIF8"); }},
    Signature{"image/webp", [](Bytes b) { return riff(b, "WEBP"); }},
    Signature{"image/x-canon-cr2", [](Bytes b) { return starts(b, std::string_view("II*\0", 4)) && at(b, 8, "CR"); }},
    Signature{"image/tiff",
              [](Bytes b) { return starts(b, std::string_view("II*\0", 4)) || starts(b, std::string_view("MM\0*", 4)); }},
    Signature{"image/bmp", [](Bytes b) { return starts(b, "BM"); }},
    Signature{"image/vnd.ms-photo", [](Bytes b) { return starts(b, "II\xBC"); }},
    Signature{"image/vnd.adobe.photoshop", [](Bytes b) { return starts(b, "8BPS"); }},
    Signature{"image/vnd.microsoft.icon", [](Bytes b) { return starts(b, std::string_view("\0\0\x01\0", 4)); }},
    Signature{"image/heif",
              [](Bytes b) {
                // Only the major brand is compared; the compatible brands later in the header are
                // not looked at. The brand lists of the image, video and audio entries have no
                // value in common, so their order among themselves does not matter.
                auto major = brand(b);
                return major == "heic" || major == "heix" || major == "hevc" || major == "hevx" || major == "mif1" ||
                       major == "msf1" || major == "heim" || major == "heis";
              }},
    Signature{"image/avif", [](Bytes b) { return brand(b) == "avif" || brand(b) == "avis"; }},
    Signature{"image/jxl",
              [](Bytes b) {
                // The two-byte form is a bare codestream, the twelve-byte form the box that opens
                // a container file.
                return starts(b, "\xFF\x0A") || starts(b, std::string_view("\0\0\0\x0CJXL \r\n\x87\n", 12));
              }},
    Signature{"image/openraster", [](Bytes b) { return zip_mimetype(b, "image/openraster"); }},
    Signature{"image/vnd.djvu",
              [](Bytes b) {
                // Bytes 8 to 11 hold the length of the form, so the form type is looked for at 12.
                return starts(b, "AT&TFORM") && (at(b, 12, "DJVM") || at(b, 12, "DJVU") || at(b, 12, "DJVI"));
              }},
    // video
    Signature{"video/x-m4v", [](Bytes b) { return brand(b) == "M4V " || brand(b) == "M4VH" || brand(b) == "M4VP"; }},
    Signature{"video/quicktime", [](Bytes b) { return brand(b) == "qt  " || at(b, 4, "moov"); }},
    Signature{"video/mp4",
              [](Bytes b) {
                // Brands fill exactly four bytes, so shorter ones carry a trailing space, as "F4V
                // " does. Without the space the comparison would fail.
                auto major = brand(b);
                return major == "mp41" || major == "mp42" || major == "isom" || major == "iso2" || major == "iso4" ||
                       major == "iso5" || major == "iso6" || major == "avc1" || major == "dash" || major == "mmp4" ||
                       major == "MSNV" || major == "3gp4" || major == "3gp5" || major == "F4V ";
              }},
    Signature{"video/webm", [](Bytes b) {
                // WebM and Matroska share the EBML magic and differ in the document type named in
                // the header. If "webm" is not within the first 64 bytes, the next entry takes the
                // file as Matroska.
                return starts(b, "\x1A\x45\xDF\xA3") && b.substr(0, 64).find("webm") != Bytes::npos;
              }},
    Signature{"video/x-matroska", [](Bytes b) { return starts(b, "\x1A\x45\xDF\xA3"); }},
    Signature{"video/x-msvideo", [](Bytes b) { return riff(b, "AVI "); }},
    Signature{"video/x-ms-wmv", [](Bytes b) { return starts(b, "\x30\x26\xB2\x75\x8E\x66\xCF\x11"); }},
    Signature{"video/mpeg",
              [](Bytes b) {
                // More than 3 bytes are required before the fourth is read. 00 00 01 BA passes,
                // since BA lies between B0 and BF; 00 00 01 00 does not, and has already been
                // taken as an icon.
                return b.size() > 3 && starts(b, std::string_view("\0\0\x01", 3)) && byte(b, 3) >= 0xB0 &&
                       byte(b, 3) <= 0xBF;
              }},
    Signature{"video/x-flv", [](Bytes b) { return starts(b, "FLV\x01"); }},
    // audio
    Signature{"audio/midi", [](Bytes b) { return starts(b, "MThd"); }},
    Signature{"audio/mpeg",
              [](Bytes b) {
                // Accepts a leading ID3 tag or a bare frame header. The second bytes FB, F3 and F2
                // differ from the F1 and F9 that the AAC entry expects after the same FF, so the
                // two can't be confused.
                return starts(b, "ID3") ||
                       (b.size() >= 2 && byte(b, 0) == 0xFF && (byte(b, 1) == 0xFB || byte(b, 1) == 0xF3 ||
                                                                 byte(b, 1) == 0xF2));
              }},
    Signature{"audio/m4a", [](Bytes b) { return brand(b) == "M4A "; }},
    Signature{"audio/opus", [](Bytes b) { return starts(b, "OggS") && at(b, 28, "OpusHead"); }},
    Signature{"audio/ogg", [](Bytes b) { return starts(b, "OggS"); }},
    Signature{"audio/x-flac", [](Bytes b) { return starts(b, "fLaC"); }},
    Signature{"audio/x-wav", [](Bytes b) { return riff(b, "WAVE"); }},
    Signature{"audio/amr", [](Bytes b) { return starts(b, "#!AMR\n"); }},
    Signature{"audio/aac",
              [](Bytes b) { return b.size() >= 2 && byte(b, 0) == 0xFF && (byte(b, 1) == 0xF1 || byte(b, 1) == 0xF9); }},
    Signature{"audio/x-aiff", [](Bytes b) { return starts(b, "FORM") && at(b, 8, "AIFF"); }},
    Signature{"audio/x-dsf", [](Bytes b) { return starts(b, "DSD "); }},
    Signature{"audio/x-ape", [](Bytes b) { return starts(b, "MAC "); }},
    // fonts
    Signature{"application/font-woff", [](Bytes b) { return starts(b, "wOFF") || starts(b, "wOF2"); }},
    Signature{"application/font-sfnt",
              [](Bytes b) { return starts(b, std::string_view("\0\x01\0\0\0", 5)) || starts(b, "OTTO"); }},
    // office documents
    Signature{"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
              [](Bytes b) { return ooxml(b, "word/"); }},
    Signature{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
              [](Bytes b) { return ooxml(b, "xl/"); }},
    Signature{"application/vnd.openxmlformats-officedocument.presentationml.presentation",
              [](Bytes b) { return ooxml(b, "ppt/"); }},
    Signature{"application/vnd.oasis.opendocument.text",
              [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.text"); }},
    Signature{"application/vnd.oasis.opendocument.spreadsheet",
              [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.spreadsheet"); }},
    Signature{"application/vnd.oasis.opendocument.presentation",
              [](Bytes b) { return zip_mimetype(b, "application/vnd.oasis.opendocument.presentation"); }},
    // archives and other application formats
    Signature{"application/zip",
              [](Bytes b) { return starts(b, "PK\x03\x04") || starts(b, "PK\x05\x06") || starts(b, "PK\x07\x08"); }},
    Signature{"application/x-tar", [](Bytes b) { return at(b, 257, "ustar"); }},
    Signature{"application/vnd.rar", [](Bytes b) { return starts(b, "Rar!\x1A\x07"); }},
    Signature{"application/gzip", [](Bytes b) { return starts(b, "\x1F\x8B\x08"); }},
    Signature{"application/x-bzip2", [](Bytes b) { return starts(b, "BZh"); }},
    Signature{"application/x-7z-compressed", [](Bytes b) { return starts(b, "7z\xBC\xAF\x27\x1C"); }},
    Signature{"application/x-xz", [](Bytes b) { return starts(b, std::string_view("\xFD" "7zXZ\0", 6)); }},
    Signature{"application/pdf", [](Bytes b) { return starts(b, "%PDF"); }},
    Signature{"application/x-shockwave-flash",
              [](Bytes b) { return starts(b, "FWS") || starts(b, "CWS") || starts(b, "ZWS"); }},
    Signature{"application/rtf", [](Bytes b) { return starts(b, "{\\rtf"); }},
    Signature{"application/postscript", [](Bytes b) { return starts(b, "%!"); }},
    Signature{"application/vnd.sqlite3", [](Bytes b) { return starts(b, std::string_view("SQLite format 3\0", 16)); }},
    Signature{"application/x-nintendo-nes-rom", [](Bytes b) { return starts(b, "NES\x1A"); }},
    Signature{"application/x-google-chrome-extension", [](Bytes b) { return starts(b, "Cr24"); }},
    Signature{"application/vnd.ms-cab-compressed", [](Bytes b) { return starts(b, "MSCF") || starts(b, "ISc("); }},
    Signature{"application/vnd.debian.binary-package", [](Bytes b) { return starts(b, "!<arch>\ndebian-binary"); }},
    Signature{"application/x-unix-archive", [](Bytes b) { return starts(b, "!<arch>\n"); }},
    Signature{"application/x-compress", [](Bytes b) { return starts(b, "\x1F\xA0") || starts(b, "\x1F\x9D"); }},
    Signature{"application/x-lzip", [](Bytes b) { return starts(b, "LZIP"); }},
    Signature{"application/x-rpm", [](Bytes b) { return starts(b, "\xED\xAB\xEE\xDB"); }},
    Signature{"application/dicom", [](Bytes b) { return at(b, 128, "DICM"); }},
    Signature{"application/zstd", [](Bytes b) { return starts(b, "\x28\xB5\x2F\xFD"); }},
    Signature{"application/x-ole-storage", [](Bytes b) { return starts(b, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"); }},
    Signature{"application/x-cpio",
              [](Bytes b) {
                // The first three are the text headers. The last two are the binary magic, octal
                // 070707 or hex 71C7, in either byte order.
                return starts(b, "070707") || starts(b, "070701") || starts(b, "070702") || starts(b, "\xC7\x71") ||
                       starts(b, "\x71\xC7");
              }},
    // text
    Signature{"text/html",
              [](Bytes b) {
                // Markup may follow a byte order mark or blank lines, so these are dropped before
                // comparing. A page that opens with an XML declaration matches none of the tags
                // and is reported as text/xml by the next entry.
                Bytes text = skip_space(b);
                return ascii_ci_starts(text, "<!doctype html") || ascii_ci_starts(text, "<html") ||
                       ascii_ci_starts(text, "<head") || ascii_ci_starts(text, "<body");
              }},
    Signature{"text/xml", [](Bytes b) { return starts(skip_space(b), "<?xml"); }},
    Signature{"text/x-shellscript", [](Bytes b) { return starts(b, "#!/"); }},
};

}  // namespace

// Empty input fails every test and gives nothing. The view returned refers to a literal in the
// table, not to the bytes, so it may outlive them.
std::optional<std::string_view> sniff_mime(std::string_view bytes) {
  for (const auto& signature : kSignatures)
    if (signature.test(bytes)) return signature.mime;
  return std::nullopt;
}

}  // namespace travik::content
