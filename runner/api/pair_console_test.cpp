/*
 * Runs the console pairing display and the setup token reader against real streams and real files.
 * Display cases put a `ConsolePairingUi` on temporary or in-memory streams and compare the text
 * that lands there; the QR drawing is also decoded back into modules, and one case talks over a
 * pseudo-terminal. Token cases write a file into a fresh temporary directory, call
 * `read_setup_token`, and compare the token or the error text. Cases that consume a regular file
 * look at it afterwards through a second hard link, because its own path is gone by then.
 */
#include "runner/api/pair_console.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "testing/hermetic.hpp"

namespace lk::api {
namespace {

namespace fs = std::filesystem;
using lk::testing::make_temp_dir;
using lk::testing::read_file;
using lk::testing::write_file;

// Everything written to a temporary stream.
std::string contents(std::FILE* f) { return lk::testing::stream_contents(f); }

// Input and output for one console. `in` reads straight out of the `input` buffer, so that string
// must stay unchanged while the stream is open, and the struct must not be copied: both copies
// would close the same streams.
struct Streams {
  std::string input;
  std::FILE* in;
  std::FILE* out = std::tmpfile();
  // Empty text gets /dev/null, which reports end of input at once, because `fmemopen` may refuse a
  // buffer of size zero.
  explicit Streams(std::string text = "") : input(std::move(text)) {
    in = input.empty() ? std::fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
  }
  // The body runs before the members are destroyed, so `in` is closed while its buffer still
  // exists.
  ~Streams() {
    std::fclose(in);
    std::fclose(out);
  }
};

// The QR drawing read back into modules: true for dark. Each character is one column of two rows.
std::vector<std::vector<bool>> modules_of(const std::string& drawing) {
  std::vector<std::vector<bool>> rows;
  std::size_t start = 0;
  // With `<=`, an empty line after a final newline would still be counted. For "a\nb" (size 3)
  // `start` goes 0, 2, 4, and the loop ends after two lines.
  while (start <= drawing.size()) {
    std::size_t end = drawing.find('\n', start);
    if (end == std::string::npos) end = drawing.size();
    const std::string line = drawing.substr(start, end - start);
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(false), bottom.push_back(false), i += 1;
      } else {
        // The block characters take three bytes each in UTF-8 and a space takes one, so the index
        // moves by bytes while one column is added per character. The full block sets both halves,
        // the upper half block only `top`, the lower one only `bottom`.
        const std::string ch = line.substr(i, 3);
        top.push_back(ch == "\u2588" || ch == "\u2580");
        bottom.push_back(ch == "\u2588" || ch == "\u2584");
        EXPECT_TRUE(ch == "\u2588" || ch == "\u2580" || ch == "\u2584") << ch;
        i += 3;
      }
    }
    rows.push_back(top);
    // Two rows per line make the row count even, although a QR code has an odd number of modules
    // per side.
    rows.push_back(bottom);
    start = end + 1;
  }
  return rows;
}

TEST(PairingConsole, ShowsThePageTheCodeTheQrCodeAndTheWaitingLine) {
  Streams s;
  ConsolePairingUi ui(s.in, s.out);
  const std::string link = "https://band.example/pair?code=ABCD1234";
  ui.show_pairing_code("ABCD-1234", "https://band.example/pair", link);
  // The expected drawing comes from `qr_text` itself, so this case checks only the text and blank
  // lines around it; the drawing is checked by the next test.
  const std::string qr = *qr_text(link);
  EXPECT_EQ(contents(s.out), "\nTo pair this runner, open:\n\n    https://band.example/pair\n\nand enter the code:\n\n"
                             "    ABCD-1234\n\n" + qr + "\n\nWaiting for approval (Ctrl-C to cancel)...\n");
}

TEST(PairingConsole, QrDrawingHasAQuietZoneAndTheThreeFinderPatterns) {
  const auto drawing = qr_text("https://band.example/pair?code=ABCD1234");
  ASSERT_TRUE(drawing);
  auto m = modules_of(*drawing);
  const std::size_t side = m[0].size();
  ASSERT_EQ((side - 8 - 21) % 4, 0u);  // a QR code of 21 + 4k modules, plus the quiet zone
  // For example, a side of 33 (25 modules and 8 of quiet zone) needs 17 lines, which decode to 34
  // rows.
  ASSERT_EQ(m.size(), side + 1);  // the last line's lower half lies outside the code
  for (const auto& row : m) ASSERT_EQ(row.size(), side);
  for (std::size_t i = 0; i < side; ++i)
    for (std::size_t q = 0; q < 4; ++q) {
      EXPECT_FALSE(m[q][i]) << "top quiet zone";
      EXPECT_FALSE(m[side - 1 - q][i]) << "bottom quiet zone";
      EXPECT_FALSE(m[i][q]) << "left quiet zone";
      EXPECT_FALSE(m[i][side - 1 - q]) << "right quiet zone";
    }
  // Row `side` is the surplus half line; one column of it is sampled.
  EXPECT_FALSE(m[side][0]);
  // A finder pattern: a dark 7x7 ring, a light ring, a dark 3x3 centre.
  auto finder_at = [&](std::size_t x0, std::size_t y0) {
    for (std::size_t y = 0; y < 7; ++y)
      for (std::size_t x = 0; x < 7; ++x) {
        const bool ring = x == 0 || y == 0 || x == 6 || y == 6;
        const bool centre = x >= 2 && x <= 4 && y >= 2 && y <= 4;
        // Whatever is neither ring nor centre must be light, which is how the light ring between
        // them is checked.
        if (m[y0 + y][x0 + x] != (ring || centre)) return false;
      }
    return true;
  };
  EXPECT_TRUE(finder_at(4, 4));
  // The 4 is the quiet zone and the 7 the pattern's width: with a side of 33 the pattern starts at
  // column 22 and ends at 28, right before the quiet zone at 29.
  EXPECT_TRUE(finder_at(side - 4 - 7, 4));
  EXPECT_TRUE(finder_at(4, side - 4 - 7));
  // A QR code has no finder pattern in its bottom right corner, so this fails if the drawing is
  // mirrored or turned.
  EXPECT_FALSE(finder_at(side - 4 - 7, side - 4 - 7));
}

TEST(PairingConsole, ALinkTooLongForAnyQrCodeLeavesOnlyTheQrCodeOut) {
  Streams s;
  ConsolePairingUi ui(s.in, s.out);
  // The link is 5022 bytes long, while the largest QR code at error correction M holds 2331 bytes
  // in byte mode.
  const std::string link = "https://band.example/?" + std::string(5000, 'x');
  EXPECT_FALSE(qr_text(link));
  ui.show_pairing_code("ABCD-1234", "https://band.example/pair", link);
  EXPECT_EQ(contents(s.out), "\nTo pair this runner, open:\n\n    https://band.example/pair\n\nand enter the code:\n\n"
                             "    ABCD-1234\n\nWaiting for approval (Ctrl-C to cancel)...\n");
}

TEST(PairingConsole, ServerTextsLoseControlsAndEscapeSequences) {
  Streams s;
  ConsolePairingUi ui(s.in, s.out);
  // Whole sequences must go, not just the escape byte: "[2J" disappears with its introducer, and
  // "]0;owned" disappears up to the bell that ends it.
  ui.show_pairing_code("AB\x1b[2JCD-1234", "https://x/\x1b]0;owned\x07pair\r\n", "https://x/");
  // The bytes C2 9B are U+009B, the single-character form of the escape-bracket introducer, so
  // "31m" goes with it and "K7Q" remains. The literal is split because "31" would otherwise be
  // read as more hex digits.
  ui.show_confirm_code("K7\xc2\x9b" "31mQ", "https://x/devices", std::string("The \x1b[31mWrens\x07"));
  const std::string out = contents(s.out);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find('\x07'), std::string::npos);
  EXPECT_EQ(out.find('\r'), std::string::npos);
  // The searches above show only that the control bytes are gone; these exact lines show that the
  // rest of each sequence went too and the ordinary text stayed.
  EXPECT_NE(out.find("    https://x/pair\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    ABCD-1234\n"), std::string::npos) << out;
  EXPECT_NE(out.find("band for The Wrens."), std::string::npos) << out;
  EXPECT_NE(out.find("    K7Q\n"), std::string::npos) << out;
}

TEST(PairingConsole, ConfirmCodeTextWithAndWithoutBandName) {
  Streams s;
  ConsolePairingUi ui(s.in, s.out);
  ui.show_confirm_code("K7Q-29", "https://band.example/devices", std::string("The Wrens"));
  ui.show_confirm_code("K7Q-29", "https://band.example/devices", std::nullopt);
  const std::string one =
      "\nThis computer is asking to join the band for The Wrens.\n\nOn your phone, open https://band.example/devices "
      "and confirm code\n\n    K7Q-29\n\nWaiting for you to confirm it (Ctrl-C to cancel)...\n";
  const std::string two =
      "\nThis computer is asking to join the band.\n\nOn your phone, open https://band.example/devices "
      "and confirm code\n\n    K7Q-29\n\nWaiting for you to confirm it (Ctrl-C to cancel)...\n";
  EXPECT_EQ(contents(s.out), one + two);
}

TEST(PairingConsole, BandQuestionAnswers) {
  struct Row {
    std::string input;
    bool yes;
  };
  // The row "yes" without a newline is an answer ended by the end of input. In "no\nyes\n" only
  // the first line counts, and a stray invalid byte before "y" is not skipped like white space.
  const std::vector<Row> rows = {
      {"y\n", true},    {"Y\n", true},      {"yes\n", true},   {"YES\n", true},  {"  yes \t\n", true},
      {"yes", true},    {"ye\n", false},    {"yess\n", false}, {"n\n", false},   {"\n", false},
      {"", false},      {"\xff" "y\n", false}, {"no\nyes\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    Streams s(row.input);
    ConsolePairingUi ui(s.in, s.out);
    EXPECT_EQ(ui.ask_band_confirmation("The Wrens"), row.yes);
    // The question ends without a newline so that the answer is typed on the same line, and it is
    // printed once whatever the answer is.
    EXPECT_EQ(contents(s.out), "Paired to The Wrens \u2014 correct? [y/N] ");
  }
}

TEST(PairingConsole, PrintLineAndNoTerminalOnAFile) {
  Streams s("x");
  ConsolePairingUi ui(s.in, s.out);
  ui.print_line("band confirmed");
  EXPECT_EQ(contents(s.out), "band confirmed\n");
  // An in-memory stream has no file descriptor behind it, so it cannot be a terminal.
  EXPECT_FALSE(ui.stdin_is_terminal());
  // Null streams must be tolerated: a missing input is no terminal, and a question asked without
  // one is answered with no.
  EXPECT_FALSE(ConsolePairingUi(nullptr, nullptr).stdin_is_terminal());
  EXPECT_FALSE(ConsolePairingUi(nullptr, nullptr).ask_band_confirmation("x"));
}

// The console on a pseudo-terminal, as a person at the computer sees it.
TEST(PairingConsole, UnderAPseudoTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  ::cfmakeraw(&t);  // bytes as written, no "\r\n" translation or echo
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  std::FILE* in = ::fdopen(slave, "r");
  // The duplicate gives each stream its own descriptor, so closing both at the end does not close
  // the same one twice.
  std::FILE* out = ::fdopen(::dup(slave), "w");
  ASSERT_TRUE(in && out);

  std::string seen;
  // A pseudo-terminal buffers only a limited amount, so the output is drained while the console
  // writes; otherwise a long drawing could block the main thread.
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
      // The question is the last thing printed. Without this stop the thread would wait in `read`
      // for good, as the slave side stays open until after the join.
      if (seen.find("[y/N] ") != std::string::npos) break;
    }
  });
  ConsolePairingUi ui(in, out);
  EXPECT_TRUE(ui.stdin_is_terminal());
  ui.show_pairing_code("ABCD-1234", "https://band.example/pair", "https://band.example/pair?c=ABCD1234");
  // The answer is sent before the question is asked; the terminal keeps it queued until the
  // console reads its line.
  ASSERT_EQ(::write(master, " Yes \n", 6), 6);
  EXPECT_TRUE(ui.ask_band_confirmation("The Wrens"));
  // `seen` has no lock, so the main thread may look at it only after the join.
  reader.join();
  EXPECT_NE(seen.find("    ABCD-1234\n\n"), std::string::npos);
  EXPECT_NE(seen.find(*qr_text("https://band.example/pair?c=ABCD1234") + "\n\nWaiting for approval"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("Paired to The Wrens \u2014 correct? [y/N] "));
  std::fclose(in);
  std::fclose(out);
  ::close(master);
}

// ---- setup token ----

TEST(SetupToken, SourceArgument) {
  EXPECT_EQ(token_source_arg("-"), TokenSource(TokenFromStdin{}));
  // A file that is really named "-" can still be reached by spelling its path this way.
  EXPECT_EQ(token_source_arg("./-"), TokenSource(fs::path("./-")));
  EXPECT_EQ(token_source_arg(""), TokenSource(fs::path("")));
}

TEST(SetupToken, DashReadsStandardInputAndDotSlashDashAFile) {
  Streams s("tok-from-stdin\n");
  EXPECT_EQ(read_setup_token(token_source_arg("-"), false, s.in), "tok-from-stdin");
  const fs::path dir = make_temp_dir();
  write_file(dir / "-", "tok-from-file");
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  // The stream was already read to its token above, so this different text can only come from the
  // file.
  EXPECT_EQ(read_setup_token(token_source_arg("./-"), false, s.in), "tok-from-file");
  fs::current_path(old);
}

TEST(SetupToken, ConsumeWithStandardInputFailsBeforeReading) {
  Streams s("tok\n");
  auto r = read_setup_token(TokenFromStdin{}, true, s.in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "--consume-token-file only applies to a token file, not to standard input");
  // Position 0 shows that the refusal came before any byte was taken from the input.
  EXPECT_EQ(std::ftell(s.in), 0);
}

TEST(SetupToken, StandardInputThatIsNotUtf8) {
  Streams s("tok\xff\n");
  auto r = read_setup_token(TokenFromStdin{}, false, s.in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "reading the token from standard input: stream did not contain valid UTF-8");
}

TEST(SetupToken, Validation) {
  struct Row {
    std::string what;
    std::string contents;
    std::string outcome;  // the token, or the error text
  };
  const std::string not_token = "that does not look like a setup token (it should be one short line)";
  // The limit applies to the bytes read, so 4096 pass and 4097 do not. In the 5000-byte row (8 +
  // 4992) a good first line does not rescue the rest. Trimming covers Unicode white space such as
  // U+3000, but the same kind of character inside the token refuses it.
  const std::vector<Row> rows = {
      {"newline after", "tok-123\n", "tok-123"},
      {"white space around", " \t tok-123 \r\n\u3000", "tok-123"},
      {"4096 bytes", std::string(4096, 'a'), std::string(4096, 'a')},
      {"4097 bytes", std::string(4097, 'a'), not_token},
      {"5000 bytes with a valid first line", "tok-123\n" + std::string(4992, 'a'), not_token},
      {"space inside", "tok 123", not_token},
      {"tab inside", "tok\t123", not_token},
      {"C1 control inside", "tok\u0085" "123", not_token},
      {"DEL inside", "tok\x7f" "123", not_token},
      {"no-break space inside", "tok\u00a0" "123", not_token},
      {"two lines", "tok\n123", not_token},
      {"empty", "", "the token is empty"},
      {"only white space", " \n\t\n", "the token is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path p = make_temp_dir() / "token.txt";
    write_file(p, row.contents);
    auto r = read_setup_token(fs::path(p), false);
    EXPECT_EQ(r ? *r : r.error().to_string(), row.outcome);
    EXPECT_TRUE(fs::exists(p));  // without consume the file stays
  }
}

TEST(SetupToken, FileErrors) {
  const fs::path dir = make_temp_dir();
  auto missing = read_setup_token(fs::path(dir / "nope"), false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "token file " + (dir / "nope").string() + ": No such file or directory (os error 2)");

  auto folder = read_setup_token(fs::path(dir), false);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(), "token file " + dir.string() + " is not a regular file");

  write_file(dir / "target", "tok");
  fs::create_symlink(dir / "target", dir / "link");
  // The target holds a usable token, so the refusal shows that the link itself is examined and not
  // followed.
  auto link = read_setup_token(fs::path(dir / "link"), false);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().to_string(), "token file " + (dir / "link").string() + " is not a regular file");

  write_file(dir / "bad", "tok\xff");
  auto bad = read_setup_token(fs::path(dir / "bad"), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "reading " + (dir / "bad").string() + ": stream did not contain valid UTF-8");
}

TEST(SetupToken, UnreadableFileIsAnOpeningError) {
  const fs::path dir = make_temp_dir();
  write_file(dir / "secret", "tok");
  fs::permissions(dir / "secret", fs::perms::none);
  // The directories above are opened to everyone so that only the file's own mode stands in the
  // way of the unprivileged user.
  fs::permissions(lk::testing::sandbox().root, fs::perms::all, fs::perm_options::replace);
  fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
  // The prefix is "opening" and not "token file" because looking at a file's metadata needs no
  // permission on the file itself; the failure comes one step later, at the open.
  const std::string expected = "opening " + (dir / "secret").string() + ": Permission denied (os error 13)";
  const fs::path p = dir / "secret";
  // Root may read a file whatever its mode, so the check runs unprivileged. The callback turns its
  // result into a number, 0 for the expected error.
  EXPECT_EQ(lk::testing::run_unprivileged([&] {
              auto r = read_setup_token(fs::path(p), false);
              return !r && r.error().to_string() == expected ? 0 : 1;
            }),
            0);
}

// A hard link to the token file shows what happened to the file's contents after its path is gone.
struct Consumed {
  // Members are initialised in this order, and both paths are built from `dir`, so it must come
  // first.
  fs::path dir = make_temp_dir();
  fs::path path = dir / "token.txt";
  fs::path witness = dir / "witness";
  explicit Consumed(const std::string& contents) {
    write_file(path, contents);
    // Both names share one inode, so zeros written through `path` show up in `witness`; a copy
    // would keep the old text.
    fs::create_hard_link(path, witness);
  }
};

TEST(SetupToken, ConsumeZeroesAndDeletesTheFile) {
  Consumed c("tok-123\n");
  EXPECT_EQ(read_setup_token(fs::path(c.path), true), "tok-123");
  EXPECT_FALSE(fs::exists(c.path));
  // Eight zeros for the eight bytes of "tok-123\n": the file is overwritten in place and keeps its
  // length.
  EXPECT_EQ(read_file(c.witness), std::string(8, '\0'));
}

// The inner space makes the token invalid, yet the wipe still happens, since consuming does not
// depend on the outcome.
TEST(SetupToken, ConsumeAlsoWipesARefusedToken) {
  Consumed c("tok 123");
  auto r = read_setup_token(fs::path(c.path), true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(c.path));
  EXPECT_EQ(read_file(c.witness), std::string(7, '\0'));
}

TEST(SetupToken, ConsumeWipesAtMost16KiBOfALargeFile) {
  // The file has 20000 bytes; the change of letter at 16384 marks where the wiping has to stop.
  const std::string big = std::string(16384, 'a') + std::string(3616, 'b');
  Consumed c(big);
  EXPECT_FALSE(read_setup_token(fs::path(c.path), true));
  EXPECT_FALSE(fs::exists(c.path));
  EXPECT_EQ(read_file(c.witness), std::string(16384, '\0') + std::string(3616, 'b'));
}

TEST(SetupToken, ConsumeRemovesALinkButNotItsTarget) {
  const fs::path dir = make_temp_dir();
  write_file(dir / "target", "tok-123");
  fs::create_symlink(dir / "target", dir / "link");
  EXPECT_FALSE(read_setup_token(fs::path(dir / "link"), true));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "target"), "tok-123");
}

TEST(SetupToken, ConsumeLeavesADirectory) {
  const fs::path dir = make_temp_dir() / "folder";
  fs::create_directories(dir);
  EXPECT_FALSE(read_setup_token(fs::path(dir), true));
  EXPECT_TRUE(fs::is_directory(dir));
}

// The path swapped after it was first looked at: only the file first seen may be zeroed.
TEST(SetupToken, WipeZeroesOnlyTheFileFirstLookedAt) {
  const fs::path dir = make_temp_dir();
  write_file(dir / "token", "tok-123");
  fs::create_hard_link(dir / "token", dir / "first");  // keeps its inode number from being reused
  struct stat first {};
  // `lstat` records the path's own metadata, which `wipe_token_file` later compares with what it
  // finds there.
  ASSERT_EQ(::lstat((dir / "token").c_str(), &first), 0);

  // Swapped for a link to another file.
  write_file(dir / "precious", "keep me");
  fs::remove(dir / "token");
  fs::create_symlink(dir / "precious", dir / "token");
  // The path is now a link, so the link is removed and nothing is written through it.
  wipe_token_file(dir / "token", &first);
  EXPECT_FALSE(fs::is_symlink(dir / "token"));
  EXPECT_EQ(read_file(dir / "precious"), "keep me");

  // Swapped for another regular file (a hard link to it shows its contents).
  write_file(dir / "other", "other data");
  // This works only because the call above removed the link; creating a hard link fails when the
  // name exists.
  fs::create_hard_link(dir / "other", dir / "token");
  wipe_token_file(dir / "token", &first);
  EXPECT_FALSE(fs::exists(dir / "token"));
  EXPECT_EQ(read_file(dir / "other"), "other data");
  // The original file keeps its text as well: the path no longer leads to it, so there was nothing
  // to zero.
  EXPECT_EQ(read_file(dir / "first"), "tok-123");
}

}  // namespace
}  // namespace lk::api
