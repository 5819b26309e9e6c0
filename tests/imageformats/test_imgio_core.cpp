// The generic layer: format table and keys, names and frame numbers, format
// guessing, the message ring and the handle rules that hold for any driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"
#include "kx_heap.h"
#include "kxtest.h"

using imgtest::Library;

namespace {

// Copies the library's result into a std::string, so that the table in StripNames compares texts
// with EXPECT_EQ instead of pointers.
std::string strip_ext_name(const char* name, int strip)
{
    return stripimgname(name, strip);
}

}  // namespace

// The steps build on each other: an extension taken from a key stays in the format's entry until a
// later setimageformat or override replaces it, so reordering them changes the expected names.
TEST(ImgioFormats, ChoosingByNameAndExtensionOverrides)
{
    Library lib;
    EXPECT_EQ(setimageformat("tif"), 1) << "formats are chosen by name, not extension";
    EXPECT_EQ(setimageformat("unknown"), 1);
    EXPECT_EQ(setimageformat("TIFF"), 1) << "names are case-sensitive";
    ASSERT_EQ(setimageformat("tiff"), 0);
    EXPECT_EQ(imgsys.format, IMG_FMT_TIFF);
    // The "?" stands for the format chosen last, while a format's name, as in the jpeg call
    // further down, picks that entry whatever is chosen.
    EXPECT_STREQ(getformatextension("shot.rla", "?"), "shot.tif");

    setkeyval("IMGIO_TIFF_EXT", "tiff");
    EXPECT_STREQ(getformatextension("shot", "?"), "shot.tif") << "a key set after the choice waits for the next one";
    ASSERT_EQ(setimageformat("tiff"), 0);
    EXPECT_STREQ(getformatextension("shot", "?"), "shot.tiff");
    // The value "default" does not bring back the built-in "tif". It keeps the "tiff" taken in the
    // previous step.
    setkeyval("IMGIO_TIFF_EXT", "default");
    setimageformat("tiff");
    EXPECT_STREQ(getformatextension("shot", "?"), "shot.tiff") << "default leaves the extension as it is";
    // An empty value differs from "default": it sets an empty extension, and the dot goes with it,
    // so "shot.x" becomes "shot".
    setkeyval("IMGIO_TIFF_EXT", "");
    setimageformat("tiff");
    EXPECT_STREQ(getformatextension("shot.x", "?"), "shot");

    // A null extension has the same effect as an empty one: "a.jpg" loses its ending and gains
    // none.
    EXPECT_EQ(imgextoverride("jpeg", nullptr), 0);
    EXPECT_STREQ(getformatextension("a.jpg", "jpeg"), "a");
    EXPECT_EQ(imgextoverride("nosuch", "x"), 1);
    EXPECT_STREQ(imggetkeyvalname("sgisgi", 1), "IMGIO_SGISGI_EXT");
    EXPECT_STREQ(imggetkeyvalname("sgisgi", 2), "IMGIO_SGISGI_SEQ");
    EXPECT_EQ(imggetkeyvalname("sgisgi", 3), nullptr);
    // "unknown" is the name of table entry 0, yet it is refused here like a name the table lacks.
    EXPECT_EQ(getformatextension("a", "unknown"), nullptr);
}

// The rows are the built-in values, so overrides made by other tests in the same process must be
// gone once the Library object exists. The index is the format's position in imgsys.formats. The
// order column uses the two values the Cineon tests see in a handle: 1 there for a file stored
// bottom row first, 2 for top row first.
TEST(ImgioFormats, TableHoldsEveryFormat)
{
    Library lib;
    struct Row {
        int index;
        const char* name;
        const char* ext;
        const char* seq;
        int order;
    } rows[] = {
        {1, "pixar", "pxr", "%s_%4.4d", 2},   {2, "rla", "rla", "%s.%4.4d", 1},
        {3, "softimage", "pic", "%s.%d", 2},  {4, "alias", "als", "%s.%d", 2},
        {5, "sgirgb", "rgb", "%s_%4.4d", 1},  {6, "yuv", "yuv", "%s.%d", 1},
        {7, "vertigo", "pic", "%s@%d", 1},    {8, "targa2", "tga", "%s.%d", 1},
        {9, "tiff", "tif", "%s.%4.4d", 1},    {10, "sun", "ras", "%s.%4.4d", 2},
        {11, "art24", "r", "%s%d", 2},        {12, "symbolics", "dump", "%s-%4.4d", 1},
        {13, "gif", "gif", "%s.%4.4d", 1},    {14, "cin", "", "%s%4.4d", 2},
        {15, "sgisgi", "sgi", "%s.%4.4d", 1}, {16, "jpeg", "jpg", "%s.%4.4d", 2},
    };
    for (const auto& r : rows) {
        const imgformat& f = imgsys.formats[r.index];
        EXPECT_STREQ(f.name, r.name);
        EXPECT_STREQ(f.ext, r.ext) << r.name;
        EXPECT_STREQ(f.seqformat, r.seq) << r.name;
        EXPECT_EQ(f.order, r.order) << r.name;
    }
    EXPECT_STREQ(imgsys.formats[0].name, "unknown");
    EXPECT_NE(imgsys.formats[IMG_FMT_TIFF].Sheader, nullptr);
    // An entry may have no Sheader routine, so code calling through this pointer has to test it
    // first.
    EXPECT_EQ(imgsys.formats[IMG_FMT_JPEG].Sheader, nullptr);
    EXPECT_EQ(imgsys.filter, 1);
    EXPECT_EQ(imgsys.frame, 1);
}

TEST(ImgioKeys, SetReplaceDelete)
{
    Library lib;
    EXPECT_EQ(getkeyval("IMGIO_USER"), nullptr);
    // The returned pointer is the stored value itself, as the comparison with second below shows.
    // The test reads first only through the key and never after the replacement, because nothing
    // here promises that an old value outlives it.
    char* first = setkeyval("IMGIO_USER", "ann");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(getkeyval("IMGIO_USER"), "ann");
    char* second = setkeyval("IMGIO_USER", "bob");
    EXPECT_STREQ(second, "bob");
    EXPECT_EQ(getkeyval("IMGIO_USER"), second);
    EXPECT_EQ(getkeyval("imgio_user"), nullptr);
    // Deleting a key that was never set must leave the other entries alone, which the next check
    // confirms.
    deletekeyval("IMGIO_NOT_THERE");
    EXPECT_STREQ(getkeyval("IMGIO_USER"), "bob");
    deletekeyval("IMGIO_USER");
    EXPECT_EQ(getkeyval("IMGIO_USER"), nullptr);
    setkeyval("A", "1");
    EXPECT_EQ(setkeyval("A", nullptr), nullptr);
    EXPECT_EQ(getkeyval("A"), nullptr) << "a null value removes the key";
}

TEST(ImgioKeys, EnvImageFormat)
{
    Library lib;
    // With no IMGIO_FORMAT key the call still succeeds: 0 means a format was chosen, here the
    // fallback, and 1 means none was accepted.
    EXPECT_EQ(envimageformat(), 0);
    EXPECT_EQ(imgsys.format, IMG_FMT_RLA);
    EXPECT_TRUE(lib.posted("WARNING: IMGIO_FORMAT not set. Assuming rla ...\n"));
    // The text begins with WARNING but the level is IMS_INFO, so a listener that filters by level
    // must not expect the two to agree.
    EXPECT_EQ(lib.messages().back().level, IMS_INFO);

    setkeyval("IMGIO_FORMAT", "bmp");
    EXPECT_EQ(envimageformat(), 1);
    EXPECT_TRUE(lib.posted("ERROR: Unknown image format: bmp\n"));

    setkeyval("IMGIO_FORMAT", "tiff");
    EXPECT_EQ(envimageformat(), 0);
    EXPECT_TRUE(lib.posted("Using tiff image format ...\n"));

    setkeyval("IMGIO_FORMAT", "yuv");
    // Only the line size is set. The 576 in both messages is the number of lines used when
    // IMGIO_YUV_LINES is absent. The key is read again at each envimageformat call, so changing
    // 721 to 360 is enough to turn the refusal into success.
    setkeyval("IMGIO_YUV_LINESIZE", "721");
    EXPECT_EQ(envimageformat(), 1);
    EXPECT_TRUE(lib.posted("ERROR: Invalid YUV image size (721x576)\n"));
    setkeyval("IMGIO_YUV_LINESIZE", "360");
    EXPECT_EQ(envimageformat(), 0);
    EXPECT_TRUE(lib.posted("Using yuv (360x576) image format ...\n"));
}

// What counts as an extension is the text after the last dot of the last path component, unless
// that dot is the component's first character, nothing follows it, or only a frame number does. In
// "d/..pic" the last dot is the second character of "..pic", so "." remains as the stem and ".tif"
// is added, giving "d/..tif". In "shot." the dot belongs to the name and another is added, giving
// "shot..tif".
TEST(ImgioNames, ReplaceExtension)
{
    Library lib;
    struct Case {
        const char* name;
        const char* ext;
        const char* want;
    } cases[] = {
        {"shot.rla", "tif", "shot.tif"},
        {"shot.0012", "tif", "shot.0012.tif"},         // a frame number is no extension
        {"shot", "tif", "shot.tif"},
        {"dir.v2/shot", "tif", "dir.v2/shot.tif"},     // dots in directories are not looked at
        {"shot.rla", "", "shot"},
        {".hidden", "tif", ".hidden.tif"},             // a leading dot opens no extension
        {"d/.pic", "tif", "d/.pic.tif"},               // in a folder either
        {"d/..pic", "tif", "d/..tif"},
        {"shot.", "tif", "shot..tif"},                 // nor does a trailing one
        {"a/b.c.d", "tif", "a/b.c.tif"},
    };
    for (const auto& c : cases) {
        // replaceimgext is given no buffer size, so the caller has to provide room for a full
        // library name.
        char out[IMG_NAME_MAX];
        replaceimgext(out, c.name, c.ext);
        EXPECT_STREQ(out, c.want) << c.name << " + " << c.ext;
    }
    // A name that no longer fits the library's name buffers is refused.
    setimageformat("tiff");
    // IMG_NAME_MAX characters need one more byte for the NUL, so this name is too long for such a
    // buffer even before an extension is added.
    std::string longname(IMG_NAME_MAX, 'a');
    EXPECT_EQ(getformatextension(longname.c_str(), "?"), nullptr);
    EXPECT_EQ(openimg(longname.c_str()), nullptr);
}

// Each row chooses its format first, because addframenumber takes the pattern of the current one.
// The precision in %4.4d is a minimum: 12 becomes 0012, while 123456 keeps its six digits. A frame
// of -1 means no number, and the name comes back without a separator either.
TEST(ImgioNames, FrameNumbers)
{
    Library lib;
    setimageformat("tiff");
    struct Case {
        const char* format;
        int frame;
        const char* want;
    } cases[] = {
        {"tiff", 12, "B.0012"},   {"pixar", 7, "B_0007"},    {"softimage", 7, "B.7"},
        {"vertigo", 7, "B@7"},    {"art24", 7, "B7"},        {"symbolics", 7, "B-0007"},
        {"cin", 7, "B0007"},      {"tiff", 123456, "B.123456"}, {"tiff", -1, "B"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(setimageformat(c.format), 0);
        char* name = addframenumber("B", c.frame);
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, c.want) << c.format;
        // The name is allocated for the caller, who must release it with kx_free_c.
        kx_free_c(name, __FILE__, __LINE__);
    }
    setimageformat("tiff");
    // "Default" as the general pattern falls back to the chosen format's own, hence ".0003" for
    // tiff.
    setkeyval("IMGIO_SEQ_FORMAT", "Default");
    char* name = addframenumberdir("/d", "B", 3);
    EXPECT_STREQ(name, "/d/B.0003");
    kx_free_c(name, __FILE__, __LINE__);
    // Unlike the per-format keys, this one works without another setimageformat: addframenumber
    // looks it up when called.
    setkeyval("IMGIO_SEQ_FORMAT", "%s_f%05d");
    name = addframenumber("B", 3);
    EXPECT_STREQ(name, "B_f00003");
    kx_free_c(name, __FILE__, __LINE__);
}

// The pattern is used with two arguments, the name and then the frame number, so it must hold one
// %s followed by one plain integer conversion. With "%s%s" the number would be taken for a string
// pointer, "%s%*d" would consume an extra int, "%s%ld" would read a long where an int was passed,
// and "%s" would give every frame the same name.
TEST(ImgioNames, UnsafePatternsAreRefused)
{
    Library lib;
    setimageformat("tiff");
    const char* bad[] = {"%s%s", "%d%s", "%s", "%s%n", "%s%d%d", "%s%*d", "%s%ld", "%x", "%s.%4.4d%s"};
    for (const char* p : bad) {
        setkeyval("IMGIO_SEQ_FORMAT", p);
        EXPECT_EQ(addframenumber("B", 1), nullptr) << p;
        // The same check guards the other way in, so a bad pattern cannot reach the table through
        // an override.
        EXPECT_EQ(imgseqoverride("tiff", p), 1) << p;
    }
    // The last bad pattern is still stored under this key and would take precedence over the
    // table's, making the final addframenumber below fail.
    deletekeyval("IMGIO_SEQ_FORMAT");
    setkeyval("IMGIO_TIFF_SEQ", "%s%s%s");
    setimageformat("tiff");
    EXPECT_STREQ(imgsys.formats[IMG_FMT_TIFF].seqformat, "%s.%4.4d") << "an unsafe override is not taken";
    // "%%" prints a percent sign and uses no argument, so it does not count as a conversion: "B"
    // and 5 give "B%5".
    EXPECT_EQ(imgseqoverride("tiff", "%s%%%d"), 0);
    char* name = addframenumber("B", 5);
    EXPECT_STREQ(name, "B%5");
    kx_free_c(name, __FILE__, __LINE__);
}

// With strip 0 only the extension goes. With strip 1 the trailing frame digits and the separator
// before them go too. When nothing of the file name is left, as for "dir/0012.tif", the result is
// "./" and the directory is lost as well.
TEST(ImgioNames, StripNames)
{
    Library lib;
    struct Case {
        const char* name;
        int strip;
        const char* want;
    } cases[] = {
        {"dir/shot_0012.tif", 0, "dir/shot_0012"},
        {"dir/shot_0012.tif", 1, "dir/shot"},
        {"dir/shot.0012", 1, "dir/shot"},
        {"dir/0012.tif", 1, "./"},
        {"dir/", 1, "./"},
        {"dir/take2", 1, "dir/take2"},           // no separator: digits stay
        {"dir/a-take2", 1, "dir/a-take"},        // a separator elsewhere: digits go, the letter stays
    };
    for (const auto& c : cases) EXPECT_EQ(strip_ext_name(c.name, c.strip), c.want) << c.name;
    const char* plain = "shot.tif";
    // EXPECT_EQ on char pointers compares addresses: stripimgdir returns a position inside its
    // argument and allocates nothing. For "a/b/" that is offset 4, the terminating NUL, so the
    // result is an empty string and must not be freed.
    EXPECT_EQ(stripimgdir(plain), plain);
    const char* dir = "a/b/";
    EXPECT_EQ(stripimgdir(dir), dir + 4);
    EXPECT_EQ(setframenumber(42), 0);
    EXPECT_EQ(imgsys.frame, 42);
}

// The swapped flag tells whether the magic number stands in the file with its bytes reversed: 80
// E8 00 00 is pixar as written, 00 00 E8 80 is pixar swapped. Alias has no magic, so its header
// fields must be plausible: the two Alias rows differ only in the bit count, and 24 is accepted
// where 16 gives "unknown".
TEST(ImgioGuess, MagicNumbersInTableOrder)
{
    Library lib;
    kxtest::TempDir dir;
    struct Case {
        std::vector<unsigned char> head;
        const char* name;
        int swapped;
    } cases[] = {
        {{0x80, 0xE8, 0, 0}, "pixar", 0},
        {{0, 0, 0xE8, 0x80}, "pixar", 1},
        {{0x53, 0x80, 0xF6, 0x34}, "softimage", 0},
        {{0x01, 0xDA}, "sgirgb", 0},
        {{0xDA, 0x01}, "sgirgb", 1},
        {{0, 0, 1, 0xCA}, "vertigo", 0},
        {{0x4D, 0x4D, 0, 42}, "tiff", 0},
        {{0x49, 0x49, 42, 0}, "tiff", 1},
        {{0x59, 0xA6, 0x6A, 0x95}, "sun", 0},
        {{'%', '!', 'P', 'S'}, "ps", 0},
        {{'G', 'I', 'F', '8', '7', 'a'}, "gif", 0},
        {{'G', 'I', 'F', '8', '9', 'a'}, "gif", 0},
        {{0xD7, 0x5F, 0x2A, 0x80}, "cin", 1},
        {{0, 0, 0x22, 0, 0, 0, 2, 0}, "symbolics", 0},
        {{'F', 'O', 'R', '4'}, "tdi", 0},
        {{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F'}, "jpeg", 0},
        // Alias: big-endian width, height, offsets and bits, as it is written.
        {{0, 100, 0, 50, 0, 0, 0, 0, 0, 24}, "alias", 0},
        {{0, 100, 0, 50, 0, 0, 0, 0, 0, 16}, "unknown", 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string bytes(c.head.begin(), c.head.end());
        // The heads are padded because a file that is too short is refused before its bytes are
        // judged, as the 15-byte file in the next test shows.
        bytes.resize(32, '\x7f');
        const std::string path = dir / "f" + std::to_string(n++) + ".bin";
        ASSERT_TRUE(kxtest::write_file(path, bytes));
        char name[16] = "", ext[64] = "";
        // Starting at -1 makes a guess that never writes the flag fail. An unrecognised file is
        // not an error either: the call returns 0 with the name "unknown".
        int swapped = -1;
        ASSERT_EQ(imgguessformat(path.c_str(), name, ext, &swapped), 0);
        EXPECT_STREQ(name, c.name) << path;
        EXPECT_EQ(swapped, c.swapped) << path;
        EXPECT_STREQ(ext, ".bin");
    }
    // RLA is known by its colour-space text at offset 580.
    std::string rla(600, '\x7f');
    rla.replace(580, 3, "rgb");
    ASSERT_TRUE(kxtest::write_file(dir / "x.rla", rla));
    char name[16], ext[64];
    int swapped;
    ASSERT_EQ(imgguessformat((dir / "x.rla").c_str(), name, ext, &swapped), 0);
    EXPECT_STREQ(name, "rla");
}

TEST(ImgioGuess, ShortFilesAndExtensions)
{
    Library lib;
    kxtest::TempDir dir;
    ASSERT_TRUE(kxtest::write_file(dir / "short.0012", std::string(15, 'M')));
    // The "x" is there to be overwritten, so the empty result below proves that the extension was
    // really written.
    char name[16] = "", ext[256] = "x";
    int swapped = 0;
    EXPECT_EQ(imgguessformat((dir / "short.0012").c_str(), name, ext, &swapped), 1);
    EXPECT_STREQ(ext, "") << "a frame number is no extension, and it is written before the open";
    // The extension comes from the name alone, so it is filled in even when the file does not
    // exist and the call returns 1.
    EXPECT_EQ(imgguessformat((dir / "missing.tif").c_str(), name, ext, &swapped), 1);
    EXPECT_STREQ(ext, ".tif");
    std::string dotted = dir.path() + "/v1.2/plain";
    EXPECT_EQ(imgguessformat(dotted.c_str(), name, ext, &swapped), 1);
    EXPECT_STREQ(ext, "");
    EXPECT_TRUE(lib.messages().empty()) << "guessing posts nothing";
}

TEST(ImgioMessages, RingKeepsFortyAndCutsLongTexts)
{
    Library lib;
    for (int i = 1; i <= 41; ++i) messpost(IMS_INFO, "message %d\n", i);
    ASSERT_NE(imssys.ring, nullptr);
    EXPECT_EQ(imssys.nslots, 40);
    EXPECT_EQ(imssys.slotsize, 132);
    // The count keeps growing while the slots are reused, so the newest message is in slot (count
    // - 1) % 40. With a count of 41 that is slot 0, where message 1 had been.
    int c = imssys.count;
    EXPECT_STREQ(imssys.ring + ((c - 1) % 40) * 132, "message 41\n");
    // The oldest of these 41 is gone: no slot holds it any more.
    for (int s = 0; s < 40; ++s) EXPECT_STRNE(imssys.ring + s * 132, "message 1\n");

    std::string longname(400, 'n');
    // The formatted text is 444 characters and is cut twice: to IMS_TEXTSIZE - 1 in the record
    // that listeners see, then to 131 in the 132-byte ring slot, each leaving room for the NUL.
    messpost(IMS_INFO, "ERROR: Failed to open file [%s] format [%s]\n", longname.c_str(), "tiff");
    const char* slot = imssys.ring + ((imssys.count - 1) % 40) * 132;
    EXPECT_EQ(std::strlen(slot), 131u);
    EXPECT_EQ(slot[130], '\n') << "a cut message still ends its line";
    EXPECT_EQ(std::strlen(imssys.text), size_t(IMS_TEXTSIZE - 1));
    EXPECT_EQ(lib.messages().back().text.size(), size_t(IMS_TEXTSIZE - 1));

    // A text written straight into the record without its NUL is still bounded.
    std::memset(imssys.text, 'x', sizeof imssys.text);
    // messadd takes its text and level straight from the record, so a caller that fills the record
    // by hand depends on the bound checked here.
    imssys.level = IMS_INFO;
    messadd();
    EXPECT_EQ(std::strlen(imssys.ring + ((imssys.count - 1) % 40) * 132), 131u);
}

TEST(ImgioMessages, DefaultPrinterAndScroll)
{
    Library lib;
    // This goes to the Library's listener, not to stderr, but it takes up a place in the ring.
    messpost(IMS_INFO, "first\n");   // the ring exists from here on
    messsetproc(messtostderr);
    testing::internal::CaptureStderr();
    messpost(IMS_INFO, "ERROR: Image format not set at [openimg()]\n");
    messpost(IMS_FATAL, "UGH: bad\n");
    // Setting the scroll prints nothing by itself. The next post then prints the last three ring
    // entries, which is why two earlier messages appear again. They carry the level of the message
    // being posted, so "UGH: bad" turns from FATAL into INFO.
    messsetscroll(3);
    messpost(IMS_INFO, "third\n");
    messsetscroll(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[INFO] ERROR: Image format not set at [openimg()]\n"
              "[FATAL] UGH: bad\n"
              "[INFO] ERROR: Image format not set at [openimg()]\n"
              "[INFO] UGH: bad\n"
              "[INFO] third\n");
    // The scroll is held between 1 and the 40 slots of the ring, so 0 becomes 1 and 1000 becomes
    // 40.
    EXPECT_EQ(imssys.scroll, 1);
    messsetscroll(1000);
    EXPECT_EQ(imssys.scroll, 40);
    // Having no listener is allowed, and posting still reports success.
    messsetproc(nullptr);
    EXPECT_EQ(messpost(IMS_INFO, "nobody listens\n"), 0);
}

TEST(ImgioHandles, GenericRulesWithoutAFile)
{
    Library lib;
    EXPECT_EQ(openimg("x.tif"), nullptr);
    EXPECT_TRUE(lib.posted("ERROR: Image format not set at [openimg()]\n"));
    EXPECT_EQ(lib.messages().back().level, IMS_INFO);
    EXPECT_EQ(createimg("x.tif", 2, 2, 8), nullptr);
    EXPECT_TRUE(lib.posted("ERROR: Image format not set at [createimg()]\n"));
    int w, h;
    EXPECT_EQ(readbuf("x.tif", &w, &h), nullptr);
    EXPECT_TRUE(lib.posted("ERROR: Image format not set at [readbuf()]\n"));
    // The buffer is null as well, but the missing format is what gets reported.
    EXPECT_EQ(writebuf16(nullptr, 1, 1, "x.tif"), 1);
    EXPECT_TRUE(lib.posted("ERROR: Image format not set at [writebuf16()]\n"));

    // Every format of the table has a driver: a missing file is that driver's
    // failure to open, never the generic layer's "no open routine".
    for (const char* name : {"pixar", "rla", "softimage", "alias", "sgirgb", "yuv", "vertigo", "targa2", "tiff",
                             "sun", "art24", "symbolics", "gif", "cin", "sgisgi", "jpeg"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(setimageformat(name), 0);
        // Without this, the previous format's failure message would satisfy the check for the
        // current one.
        lib.clear();
        EXPECT_EQ(openimg("/nonexistent/x"), nullptr);
        EXPECT_FALSE(lib.posted_containing("UGH: No open file routine"));
        EXPECT_TRUE(lib.posted_containing("ERROR: Failed to open file ["));
    }

    setimageformat("tiff");
    kxtest::TempDir dir;
    lib.clear();
    EXPECT_EQ(createimg((dir / "x").c_str(), 4, 4, 12), nullptr);
    EXPECT_TRUE(lib.posted("ERROR: nbits must be 8 or 16 in [createimg()].\n"));
    EXPECT_EQ(openimg((dir / "missing").c_str()), nullptr);
    EXPECT_TRUE(lib.posted_containing("ERROR: Failed to open file ["));

    // A null handle is answered with the ordinary failure value 1 by these calls, so an unchecked
    // failed open does not crash in them.
    EXPECT_EQ(closeimg(nullptr), 1);
    EXPECT_EQ(readline(nullptr, nullptr), 1);
    EXPECT_EQ(seekline(nullptr, 0), 1);

    // Lines and buffers.
    uint32_t* line = createline(3);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line[0] | line[1] | line[2], 0u);
    // A line is released with kx_free_c, whereas buffers go through destroybuffer, which accepts
    // null.
    kx_free_c(line, __FILE__, __LINE__);
    EXPECT_EQ(createbuffer(-1, 4), nullptr);
    // The product is 2^60, whose low 32 bits are all zero, so a size computed in 32 bits would
    // look like an empty picture instead of an impossible one.
    EXPECT_EQ(createbuffer16(1 << 30, 1 << 30), nullptr) << "a size whose product overflows is refused";
    destroybuffer(nullptr);

    uint32_t words[2] = {0x11223344u, 0xAABBCCDDu};
    // The count is in 32-bit words, not bytes. Swapping twice restores the value, so the call with
    // count 0 would show 0x11223344 again if it touched the first word.
    valswap(words, 2);
    EXPECT_EQ(words[0], 0x44332211u);
    EXPECT_EQ(words[1], 0xDDCCBBAAu);
    valswap(words, 0);
    EXPECT_EQ(words[0], 0x44332211u);
    uint16_t halves[2] = {0x1122, 0xA0B0};
    vasswap(halves, 2);
    EXPECT_EQ(halves[0], 0x2211);
    EXPECT_EQ(halves[1], 0xB0A0);
}

// imgio_tool converts and describes the formats that carry no magic number
// when told the input's format; our own Alias files are guessed as Alias.
TEST(ImgioTool, ConvertsFormatsWithoutMagicWhenToldTheFormat)
{
    // The tool runs as a separate process from the build directory, so it must be built before
    // this test and shares none of the keys or formats set here.
    const std::string tool = std::string(KX_BUILD_DIR) + "/bin/imgio_tool";
    Library lib;
    kxtest::TempDir dir;
    std::vector<uint32_t> px(6 * 4);
    // The largest value, 23 * 0x0A0B0C = 0xE6FE14, stays below the alpha byte, so all 24 pixels
    // are distinct and opaque.
    for (size_t i = 0; i < px.size(); ++i) px[i] = 0xFF000000u | uint32_t(i * 0x0A0B0C);
    struct Case {
        const char* format;
        const char* name;
        const char* called;   // by the tool
    } cases[] = {{"targa2", "in.tga", "targa"}, {"alias", "in.als", "alias"}, {"art24", "in.r", "art24"},
                 {"yuv", "in.yuv", "yuv"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        ASSERT_EQ(setimageformat(c.format), 0);   // the names carry each format's own extension
        const std::string in = dir / c.name, out = dir / (std::string(c.format) + ".tif");
        const bool yuv = std::string(c.format) == "yuv";
        // A yuv picture takes its size from keys. They are set here for the library and passed
        // again with --key below, since the tool cannot see this process's keys.
        if (yuv) {
            setkeyval("IMGIO_YUV_LINESIZE", "6");
            setkeyval("IMGIO_YUV_LINES", "4");
        }
        ASSERT_EQ(writebuf(px.data(), 6, 4, in.c_str()), 0);
        int w = 0, h = 0;
        // The reference is the library's own reading of the file rather than px, so any loss in
        // storing a format does not count against the tool.
        uint32_t* want = readbuf(in.c_str(), &w, &h);
        ASSERT_NE(want, nullptr);
        std::vector<std::string> told = {"--format", c.format};
        if (yuv) told.insert(told.end(), {"--key", "IMGIO_YUV_LINESIZE=6", "--key", "IMGIO_YUV_LINES=4"});
        std::vector<std::string> argv = {tool, "info"};
        argv.insert(argv.end(), told.begin(), told.end());
        argv.push_back(in);
        auto r = kxtest::run(argv);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(in + ": " + c.called + " 6x4 8-bit"), std::string::npos) << r.output;
        argv = {tool, "convert"};
        argv.insert(argv.end(), told.begin(), told.end());
        argv.insert(argv.end(), {in, out});
        r = kxtest::run(argv, true);
        ASSERT_EQ(r.status, 0) << r.output;
        // The loop left the input's format chosen, and readbuf uses the current one, so the
        // converted file can be read only after this switch.
        ASSERT_EQ(setimageformat("tiff"), 0);
        imgextoverride("tiff", "tif");
        int w2 = 0, h2 = 0;
        uint32_t* got = readbuf(out.c_str(), &w2, &h2);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(w2 * 10 + h2, w * 10 + h);
        EXPECT_TRUE(std::equal(want, want + size_t(w) * h, got));
        destroybuffer(want);
        destroybuffer(got);
        // Without the format the tool says what to do rather than guess.
        if (std::string(c.format) != "alias") {
            auto bare = kxtest::run({tool, "convert", in, out}, true);
            EXPECT_NE(bare.status, 0);
            EXPECT_NE(bare.output.find("use --format NAME"), std::string::npos) << bare.output;
        }
    }
    // The Alias file from the loop is still in the directory. Its header alone identifies it,
    // which is why the check without --format leaves alias out.
    auto guessed = kxtest::run({tool, "guess", dir / "in.als"});
    EXPECT_EQ(guessed.output, "alias\n");
}
