"""Revisions fetched ahead, by replays where they stand for diffs, write the
dump that one session fetching each revision as it is written writes: byte
for byte, in every mode (the whole repository, a range, a subdirectory
dense, padded and under a prefix, a branch, deltas, incremental dumps from
the middle), over file://, svn:// and http://, on a generated history with
copies (which replays send as their source and the changes to it),
replaces, property changes and revisions without a log message.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "lib"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import generator  # noqa: E402
import servers  # noqa: E402
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "bench"))
import remote_bench  # noqa: E402
from same_dumps import modes_for  # noqa: E402

VORNHALD = os.environ.get("VORNHALD", "vornhald")


def write_dump(out, revisions):
    """Writes to out a dump (format 2) of revision 0 and the given
    revisions, each a list of nodes (path, kind, action, text or None,
    (copy source, revision) or None)."""
    def record(headers, props=None, text=None):
        block = "".join("%s: %s\n" % h for h in headers).encode()
        body = b""
        if props is not None:
            body += props
            block += b"Prop-content-length: %d\n" % len(props)
        if text is not None:
            body += text
            block += b"Text-content-length: %d\n" % len(text)
        if props is not None or text is not None:
            block += b"Content-length: %d\n" % len(body)
        out.write(block + b"\n" + body + b"\n")

    def revprops(rev):
        date = b"2020-01-01T00:00:%02d.000000Z" % rev
        return (b"K 7\nsvn:log\nV 1\nm\nK 10\nsvn:author\nV 1\na\n"
                b"K 8\nsvn:date\nV %d\n%s\nPROPS-END\n" % (len(date), date))

    out.write(b"SVN-fs-dump-format-version: 2\n\n")
    for rev, nodes in enumerate([[]] + revisions):
        record([("Revision-number", rev)], props=revprops(rev))
        for path, kind, action, text, copy in nodes:
            headers = [("Node-path", path), ("Node-kind", kind),
                       ("Node-action", action)]
            if copy:
                headers += [("Node-copyfrom-rev", copy[1]),
                            ("Node-copyfrom-path", copy[0])]
            record(headers, text=text)


class EnginesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="vh_engines_")
        cls.tmp = os.path.join(cls.work, "tmp")
        os.mkdir(cls.tmp)
        cls.repos = os.path.join(cls.work, "repos")
        os.mkdir(cls.repos)
        generator.generate(os.path.join(cls.repos, "gen"), 2, 80)
        cls.make_old_copies(os.path.join(cls.repos, "old"))
        cls.make_unreplayable(os.path.join(cls.repos, "unreplayable"))
        cls.make_copies_without_messages(os.path.join(cls.repos, "nolog"))

    @classmethod
    def make_old_copies(cls, path):
        """A history whose last revisions copy trunk from far back (as a
        tag of an old release would): 100 revisions that change the texts
        and properties of trunk, then copies of trunk@3 and trunk@40, one
        of them changed in the same revision, and a replace of a file by
        its own old self."""
        subprocess.run(["svnadmin", "create", path], check=True)
        url = servers.file_url(path)

        def mucc(*args):
            subprocess.run(["svnmucc", "-m", "m", "-U", url, *args],
                           check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
        mucc("mkdir", "trunk", "mkdir", "tags", "mkdir", "trunk/d")
        for rev in range(2, 101):
            name = "trunk/d/f%d" % (rev % 7)
            src = os.path.join(cls.work, "text")
            with open(src, "w") as f:
                f.write("revision %d\n" % rev * (rev % 5 + 1))
            args = ["put", src, name]
            if rev % 9 == 0:
                args += ["propset", "p", str(rev), "trunk/d"]
            if rev % 13 == 0:
                args += ["rm", "trunk/d/f%d" % ((rev + 3) % 7)]
            mucc(*args)
        src = os.path.join(cls.work, "text")
        with open(src, "w") as f:
            f.write("changed in the tag\n")
        mucc("cp", "3", "trunk", "tags/r3", "cp", "40", "trunk", "tags/r40",
             "put", src, "tags/r40/d/f1")
        mucc("rm", "trunk/d/f2", "cp", "20", "trunk/d/f2", "trunk/d/f2")

    @classmethod
    def make_unreplayable(cls, path):
        """A history with a revision that the server cannot replay below
        trunk (svnrdump fails on it with E160016): r3 replaces trunk/a by a
        copy of a directory from outside trunk, and a directory inside
        that copy by a file. r2 and r4-r6 change trunk alone."""
        subprocess.run(["svnadmin", "create", path], check=True)
        url = servers.file_url(path)
        text = os.path.join(cls.work, "text")
        with open(text, "w") as f:
            f.write("a\n")

        def mucc(*args):
            subprocess.run(["svnmucc", "-m", "m", "-U", url, *args],
                           check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
        mucc("mkdir", "trunk", "mkdir", "trunk/a", "mkdir", "other",
             "mkdir", "other/src", "mkdir", "other/src/sub",
             "put", text, "other/src/sub/f", "put", text, "other/file",
             "put", text, "trunk/a/m")
        mucc("put", text, "trunk/x")
        mucc("rm", "trunk/a", "cp", "2", "other/src", "trunk/a",
             "rm", "trunk/a/sub", "cp", "2", "other/file", "trunk/a/sub")
        for i in range(3):
            mucc("put", text, "trunk/y%d" % i)

    @classmethod
    def make_copies_without_messages(cls, path):
        """Copies in revisions without a log message, which are diffed (the
        server shows a revision with paths the user may not read the same
        way): a tag, a branch changed in the same revision, a file, an
        older source, a copy inside a new directory, a replace by a copy, a
        copy inside a copy, and then changes inside the copies, a copy of
        a copy, and a copy of the whole repository."""
        subprocess.run(["svnadmin", "create", path], check=True)
        url = servers.file_url(path)
        texts = []
        for i in range(3):
            texts.append(os.path.join(cls.work, "text%d" % i))
            with open(texts[i], "w") as f:
                f.write("text %d\n" % i * (i + 1))

        def mucc(*args):
            subprocess.run(["svnmucc", "-m", "m", "-U", url, *args],
                           check=True, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL)
        mucc("mkdir", "trunk", "mkdir", "trunk/d", "mkdir", "tags",
             "mkdir", "branches", "put", texts[0], "trunk/d/f1",
             "put", texts[1], "trunk/d/f2", "put", texts[0], "trunk/g",
             "propset", "p", "v", "trunk/d")
        mucc("put", texts[2], "trunk/d/f1")
        mucc("cp", "2", "trunk", "tags/t1")
        mucc("cp", "3", "trunk", "branches/b1",
             "put", texts[0], "branches/b1/d/f1", "rm", "branches/b1/d/f2",
             "put", texts[1], "branches/b1/d/new",
             "propset", "q", "w", "branches/b1/d")
        mucc("cp", "4", "trunk/g", "tags/g", "cp", "1", "trunk", "tags/old")
        mucc("mkdir", "tags/new", "cp", "5", "trunk", "tags/new/t")
        mucc("rm", "tags/t1", "cp", "6", "trunk", "tags/t1")
        mucc("cp", "7", "trunk", "tags/t2", "cp", "7", "trunk/d",
             "tags/t2/d2")
        mucc("put", texts[2], "branches/b1/d/f1", "cp", "8", "tags/t2",
             "branches/b2")
        mucc("cp", "9", url, "snapshot")
        for rev in (3, 4, 5, 6, 7, 8, 10):
            subprocess.run(["svnadmin", "delrevprop", path, "-r", str(rev),
                            "svn:log"], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def dump(self, url, flags):
        env = dict(os.environ, TMPDIR=self.tmp)
        return subprocess.run([VORNHALD, *flags, url], capture_output=True,
                              env=env, stdin=subprocess.DEVNULL, timeout=600)

    def assert_like_one_session(self, protocol, url, flag_sets):
        """Each set of flags dumps url as one session does, and well."""
        for flags in flag_sets:
            with self.subTest(protocol=protocol, flags=flags):
                one = self.dump(url, ["-q", "--sessions", "1", *flags])
                ahead = self.dump(url, ["-q", *flags])
                self.assertEqual(one.returncode, 0, one.stderr)
                self.assertEqual((one.returncode, one.stdout),
                                 (ahead.returncode, ahead.stdout),
                                 ahead.stderr[-3000:])

    def each_protocol(self, path):
        """Yields, over every protocol, the protocol, its URL of path and the
        debug output of a dump of it (which must succeed)."""
        for protocol in servers.PROTOCOLS:
            with servers.serve(protocol, self.repos) as base:
                url = base + "/" + path
                p = self.dump(url, ["-vvv"])
                self.assertEqual(p.returncode, 0, p.stderr[-2000:])
                yield protocol, url, p.stderr

    def test_fetched_ahead_equals_one_session(self):
        for protocol, url, log in self.each_protocol("gen"):
            # The fast path is taken: runs of revisions are replayed, and
            # copies are rebuilt from what the dump holds.
            self.assertIn(b"replayed r", log)
            self.assertIn(b"copy_expansion: ", log)
            if protocol == "svn":
                # Over a link a run leaves out the revisions that other
                # helpers diff (those without a log message), in requests
                # that go out together.
                self.assertTrue(re.search(rb"replayed r\d+ to r\d+ in "
                                          rb"[2-9]\d* requests", log))
            for sub, flags in modes_for(os.path.join(self.repos, "gen")):
                sub_url = url + ("/" + sub if sub else "")
                with self.subTest(protocol=protocol, sub=sub,
                                  flags=" ".join(flags)):
                    one = self.dump(sub_url, ["-q", "--sessions", "1", *flags])
                    ahead = self.dump(sub_url, ["-q", *flags])
                    # A range where the branch does not exist yet fails
                    # both alike.
                    self.assertEqual((one.returncode, one.stdout),
                                     (ahead.returncode, ahead.stdout))
                    self.assertEqual(os.listdir(self.tmp), [])

    def test_copies_from_far_back_are_rebuilt(self):
        # The sources lie up to 98 revisions back: the dump rebuilds them
        # from what its stores kept, and writes what one session writes.
        for protocol, url, log in self.each_protocol("old"):
            self.assertIn(b"copy_expansion: tags/r3 from /trunk", log)
            self.assertIn(b"copy_expansion: tags/r40 from /trunk", log)
            self.assert_like_one_session(
                protocol, url, ([], ["--deltas"], ["-r", "60:HEAD"],
                                ["--incremental", "-r", "90:HEAD"]))

    def test_a_revision_the_server_cannot_replay_is_diffed_alone(self):
        # The request that runs over r3 fails there; r3 is diffed (by
        # another helper: a copy from outside trunk with a change below
        # it), and the revisions after it are replayed by a new request.
        for protocol, url, log in self.each_protocol("unreplayable/trunk"):
            if b"failed at r" in log:
                # (The driver fetches a revision itself that no helper has
                # begun within two seconds.)
                self.assertTrue(re.search(rb"replayed r[456] to r6", log),
                                "nothing replayed after the failed request")
            self.assert_like_one_session(protocol, url, ([], ["--deltas"]))

    def test_diffed_copies_are_linked_to_their_sources(self):
        # A diffed revision's report names each copy whose source the dump
        # holds as that source: the server sends only what the copy
        # changed, and the dump rebuilds the rest as from a replay.
        # (Over file:// every revision is replayed: a local repository
        # withholds nothing.)
        for protocol, url, log in self.each_protocol("nolog"):
            if protocol != "file":
                for line in (b"r4 diffed with 1 copies linked",
                             b"r5 diffed with 2 copies linked",
                             b"r8 diffed with 2 copies linked",
                             b"r10 diffed with 1 copies linked"):
                    self.assertTrue(line in log, (protocol, line))
            self.assert_like_one_session(protocol, url,
                                         ([], ["--deltas"], ["-r", "4:HEAD"]))
        # Where the user may not read a path inside the copies' source, but
        # may read it inside the copies, the dump is still one session's.
        # (A process per connection: see
        # test_svn_links_read_what_the_anonymous_user_reads.)
        access = servers.Access(users={}, anonymous="read",
                                authz="[/]\n* = r\n[nolog:/trunk/d/f2]\n* =\n")
        with servers.svnserve(self.repos, access, threads=False) as base:
            self.assert_like_one_session("svn", base + "/nolog",
                                         ([], ["--deltas"]))

    def test_copies_from_sources_the_stores_forgot(self):
        # r2 changes more files of trunk than the stores keep old texts
        # of, and r3 copies trunk from before it: the stores forget what
        # trunk held then, in the middle of r2, so r3 comes whole, whether
        # a helper replayed it before (it is diffed again) or not. Before,
        # the run failed in r2 ("Unable to open =32769"): forgetting the
        # old text of a file within the revision that changed it dropped
        # the text while the dump still read it.
        files = 16500  # more than the stores keep (16384)
        dump = os.path.join(self.work, "forgotten.dump")
        with open(dump, "wb") as out:
            write_dump(out, [
                [("trunk", "dir", "add", None, None),
                 ("tags", "dir", "add", None, None)] +
                [("trunk/f%d" % i, "file", "add", b"a%d\n" % i, None)
                 for i in range(files)],
                [("trunk/f%d" % i, "file", "change", b"b%d\n" % i, None)
                 for i in range(files)],
                [("tags/old", "dir", "add", None, ("trunk", 1))],
                [("trunk/f0", "file", "change", b"c\n", None)],
            ])
        path = os.path.join(self.work, "forgotten")
        subprocess.run(["svnadmin", "create", path], check=True)
        with open(dump, "rb") as f:
            subprocess.run(["svnadmin", "load", "-q", "--no-flush-to-disk",
                            path], stdin=f, check=True)
        for protocol in ("file", "svn"):
            with servers.serve(protocol, self.work) as base:
                self.assert_like_one_session(protocol, base + "/forgotten",
                                             ([], ["--deltas"]))

    def test_more_helpers_start_when_the_server_is_far(self):
        # Through a relay that holds every piece for 15 ms each way, a
        # helper takes several round trips of 30 ms to open its connection:
        # six more helpers start, and the dump is still one session's.
        with servers.svnserve(self.repos) as base:
            port = remote_bench.server_port(base)
            with remote_bench.Relay(port, 30) as relay:
                url = remote_bench.relayed_url(base, relay.port) + "/nolog"
                p = self.dump(url, ["-vvv"])
                self.assertEqual(p.returncode, 0, p.stderr[-2000:])
                self.assertIn(b"the server is far: 6 more helpers", p.stderr)
                self.assert_like_one_session("svn", url, ([],))

    def test_svn_links_read_what_the_anonymous_user_reads(self):
        # Over svn:// the helpers talk to svnserve over connections of
        # their own, as the anonymous user only. Below, the anonymous user
        # reads everything but trunk: the whole repository comes through
        # the links, with trunk left out as one session leaves it out; for
        # trunk the server asks for credentials, and the helpers ask
        # through the libraries' sessions instead.
        access = servers.Access(
            users={"alice": "secret"}, anonymous="read",
            authz="[/]\n* = r\n[gen:/trunk]\n* =\nalice = r\n")
        login = ["--non-interactive", "--no-auth-cache", "--username",
                 "alice", "--password", "secret"]
        # A process per connection, as a stock svnserve serves: a threaded
        # one (-T) now and then sends an anonymous connection the trunk it
        # may not read, while its other anonymous connections are told it
        # is absent (six dumps in 1,800 here, every connection anonymous;
        # none in 900 with a process per connection). The dump then fails
        # on the drives that disagree ("Delta source ended unexpectedly").
        with servers.svnserve(self.repos, access, threads=False) as base:
            for path, linked in (("gen", True), ("gen/trunk", False)):
                url = base + "/" + path
                with self.subTest(path=path):
                    p = self.dump(url, ["-vvv", *login])
                    self.assertEqual(p.returncode, 0, p.stderr[-2000:])
                    self.assertIn(b"replayed r", p.stderr)
                    refused = b"asks for credentials" in p.stderr
                    self.assertEqual(refused, not linked)
                    if linked:
                        # The helpers fetched over links, and none left its
                        # link for the libraries.
                        self.assertIn(b"a helper opened a link", p.stderr)
                        self.assertNotIn(b"could not open a link", p.stderr)
                        self.assertNotIn(b"over a link failed", p.stderr)
                    self.assert_like_one_session(
                        "svn", url, ([*login], ["--deltas", *login]))

    def test_svn_links_log_in_where_nobody_is_anonymous(self):
        # A server that lets nobody in anonymously asks at the greeting: the
        # helpers' links log in as the run does (with the command line's
        # credentials), and fetch over links what one session fetches. With
        # a wrong password the run's own session fails first.
        access = servers.Access(users={"alice": "secret"})
        login = ["--non-interactive", "--no-auth-cache", "--username",
                 "alice", "--password", "secret"]
        with servers.svnserve(self.repos, access) as base:
            url = base + "/gen"
            p = self.dump(url, ["-vvv", *login])
            self.assertEqual(p.returncode, 0, p.stderr[-2000:])
            self.assertIn(b"replayed r", p.stderr)
            self.assertIn(b"a helper opened a link", p.stderr)
            self.assertNotIn(b"could not open a link", p.stderr)
            self.assertNotIn(b"over a link failed", p.stderr)
            self.assert_like_one_session(
                "svn", url, ([*login], ["--deltas", *login]))
            wrong = self.dump(url, ["-q", *login[:-1], "wrong"])
            self.assertNotEqual(wrong.returncode, 0)
            self.assertEqual(wrong.stdout, b"")


if __name__ == "__main__":
    unittest.main()
