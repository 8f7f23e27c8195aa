#include "CorvexKit/SSHDiagnosis.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Support/ScratchDirectory.h"

namespace fs = std::filesystem;
using corvex::SSHCheck;
using corvex::SSHDiagnosis;
using Kind = SSHDiagnosis::Kind;
using corvex::testing::readFile;
using corvex::testing::ScratchDirectory;

namespace {

Kind classify(std::string_view text, bool hasKeys = true) { return SSHDiagnosis::classify(text, hasKeys).kind; }

} // namespace

TEST(SSHDiagnosis, ClassifiesWhatSSHPrints) {
    EXPECT_EQ(classify("@@@@@@@@\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n"), Kind::hostKeyChanged);
    EXPECT_EQ(classify("The ED25519 host key for box has changed,"), Kind::hostKeyChanged);
    EXPECT_EQ(classify("Host key verification failed."), Kind::hostKeyUnknown);
    EXPECT_EQ(classify("No matching host key found in known_hosts"), Kind::hostKeyUnknown);
    EXPECT_EQ(classify("ssh: Could not resolve hostname nosuch: Name or service not known"), Kind::unknownHost);
    EXPECT_EQ(classify("ssh: connect to host x: nodename nor servname provided, or not known"), Kind::unknownHost);
    EXPECT_EQ(classify("ssh: connect to host x port 22: Connection refused"), Kind::refused);
    EXPECT_EQ(classify("ssh: connect to host x port 22: Connection timed out"), Kind::timedOut);
    EXPECT_EQ(classify("ssh: connect to host x port 22: No route to host"), Kind::timedOut);
    EXPECT_EQ(classify("connect: Network is unreachable"), Kind::timedOut);

    // Authentication failures depend on whether there was a key to offer.
    for (std::string_view text : {"u@x: Permission denied (publickey,password).",
                                  "Received disconnect: Too many authentication failures",
                                  "No more authentication methods to try."}) {
        EXPECT_EQ(classify(text, true), Kind::authRejected) << text;
        EXPECT_EQ(classify(text, false), Kind::noKey) << text;
    }
    EXPECT_EQ(classify("PERMISSION DENIED (PUBLICKEY)", false), Kind::noKey) << "only the lowered text is searched";
}

TEST(SSHDiagnosis, EarlierFindingsWin) {
    EXPECT_EQ(classify("WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!\nHost key verification failed."),
              Kind::hostKeyChanged);
    EXPECT_EQ(classify("Host key verification failed.\nPermission denied"), Kind::hostKeyUnknown);
    EXPECT_EQ(classify("Could not resolve hostname x\nPermission denied"), Kind::unknownHost);
    EXPECT_EQ(classify("Permission denied (publickey).\nConnection refused"), Kind::authRejected);
    EXPECT_EQ(classify("No matching host key found\nConnection refused"), Kind::hostKeyUnknown);
}

TEST(SSHDiagnosis, UnmatchedTextShowsSSHsLastLine) {
    // A key-type mismatch is not an unknown host key; ssh's own line says it best.
    EXPECT_EQ(SSHDiagnosis::classify("Unable to negotiate with 10.0.0.1 port 22: no matching host key type found. "
                                     "Their offer: ssh-dss\n",
                                     true),
              SSHDiagnosis::other("Unable to negotiate with 10.0.0.1 port 22: no matching host key type found. "
                                  "Their offer: ssh-dss"));
    EXPECT_EQ(SSHDiagnosis::classify("Warning: first line\n\n  Kex_Exchange_Identification: Connection Closed  \n\n",
                                     true),
              SSHDiagnosis::other("Kex_Exchange_Identification: Connection Closed"))
        << "the last non-empty line, trimmed, in its own case";
    EXPECT_EQ(SSHDiagnosis::classify("\n   \n\n", true), SSHDiagnosis::other("ssh failed without saying why."));
    EXPECT_EQ(SSHDiagnosis::of(Kind::refused), SSHDiagnosis::classify("connection refused", true));
}

TEST(SSHDiagnosis, AdviceNamesTheTarget) {
    auto advice = [](Kind kind, std::string_view target) { return SSHDiagnosis::of(kind).advice(target); };
    EXPECT_EQ(advice(Kind::noKey, "me@box"),
              "Corvex signs in with an SSH key and never asks for a password. Make a key in Terminal, then copy it to "
              "the machine (this one asks for its password once):\n\n    ssh-keygen -t ed25519\n    ssh-copy-id me@box");
    // ssh-keygen -R wants the host alone: what follows the last "@".
    EXPECT_EQ(advice(Kind::hostKeyChanged, "me@work@box.lan"),
              "Either the machine was reinstalled or something is in the way. If you know why it changed, forget the "
              "old key and connect once in Terminal to accept the new one:\n\n    ssh-keygen -R box.lan\n"
              "    ssh me@work@box.lan true");
    EXPECT_EQ(SSHDiagnosis::other("kex failed").advice("box"), "kex failed");
}

TEST(SSHDiagnosis, KeysComeFromTheSSHFolderOrTheAgent) {
    ScratchDirectory scratch;
    fs::path home = scratch.path();
    auto agent = [&](int status) {
        return scratch.writeExecutable("ssh-add-" + std::to_string(status),
                                       "#!/bin/sh\necho noise\necho more >&2\nexit " + std::to_string(status) + "\n");
    };
    std::string noAgent = agent(2), keyInAgent = agent(0), missing = (home / "no-such-ssh-add").string();

    EXPECT_FALSE(SSHDiagnosis::hasKeys(home.string(), noAgent)) << "no .ssh folder at all";
    EXPECT_TRUE(SSHDiagnosis::hasKeys(home.string(), keyInAgent));

    fs::create_directories(home / ".ssh/id_folder");
    std::ofstream(home / ".ssh/id_ed25519.pub") << "ssh-ed25519 AAAA";
    std::ofstream(home / ".ssh/known_hosts") << "";
    std::ofstream(home / ".ssh/my_id_rsa") << "";
    EXPECT_FALSE(SSHDiagnosis::hasKeys(home.string(), noAgent)) << "public keys and other files are no key";

    std::ofstream(home / ".ssh/id_ed25519") << "-----BEGIN OPENSSH PRIVATE KEY-----";
    EXPECT_TRUE(SSHDiagnosis::hasKeys(home.string(), noAgent));
    EXPECT_TRUE(SSHDiagnosis::hasKeys(home.string(), missing));
}

TEST(SSHCheck, OnlySSHsOwnFailureIsAFailure) {
    ScratchDirectory scratch;
    // A stand-in for ssh that records its arguments and answers as told.
    auto fakeSSH = [&](std::string_view stderrText, int status) {
        return scratch.writeExecutable("ssh-" + std::to_string(status),
                                       "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + scratch.file("args") + "'\nprintf '" +
                                           std::string(stderrText) + "' >&2\nexit " + std::to_string(status) + "\n");
    };
    auto withKeys = [] { return true; };
    auto withoutKeys = [] { return false; };

    EXPECT_TRUE(SSHCheck::run("me@box", fakeSSH("", 0), withKeys).ok());
    EXPECT_EQ(readFile(scratch.file("args")), "-o\nBatchMode=yes\n-o\nConnectTimeout=8\n-o\nControlMaster=no\n-o\nControlPath=none\n--\nme@box\ntrue\n");

    EXPECT_TRUE(SSHCheck::run("box", fakeSSH("some remote complaint\\n", 1), withKeys).ok())
        << "the remote command failing still means the connection worked";
    std::string denied = fakeSSH("me@box: Permission denied (publickey).\\n", 255);
    EXPECT_EQ(SSHCheck::run("box", denied, withKeys).failure, SSHDiagnosis::of(Kind::authRejected));
    EXPECT_EQ(SSHCheck::run("box", denied, withoutKeys).failure, SSHDiagnosis::of(Kind::noKey));
    EXPECT_EQ(SSHCheck::run("box", fakeSSH("", 255), withKeys).failure,
              SSHDiagnosis::other("ssh failed without saying why."));

    auto missing = SSHCheck::run("box", scratch.file("no-ssh"), withKeys);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.failure->kind, Kind::other);
    EXPECT_NE(missing.failure->text.find("no-ssh"), std::string::npos);
}
