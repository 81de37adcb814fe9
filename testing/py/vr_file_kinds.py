"""Things that can sit where a program expects a regular file, planted at a
path for a live test: a named pipe without or with a peer (which has put a
text in it), a folder, device nodes, a socket, a link to /dev/zero, and any
of them (or a regular file) behind a symbolic link. The same kinds as
testing/util/vr_file_kinds.h."""
import os
import socket
import stat

KINDS = ("LonePipe", "FedPipe", "Folder", "NullDevice", "ZeroDevice", "Socket", "DevZeroLink", "RegularFile")
TEXT = b"text"


def words(kind, through_link=False):
    """What a program's line calls the thing: "a named pipe", "a symbolic
    link to a character device", ..."""
    w = {"LonePipe": "a named pipe", "FedPipe": "a named pipe", "Folder": "a folder",
         "Socket": "a socket", "RegularFile": "a regular file"}.get(kind, "a character device")
    return "a symbolic link to " + w if through_link or kind == "DevZeroLink" else w


class Planted:
    """One planted thing: its path, where it really is (target) and what
    keeps it alive (a pipe's peer, a socket)."""

    def __init__(self, path, kind, through_link):
        self.path, self.kind, self.link = path, kind, through_link
        self.target = path + "~" if through_link else path
        self.peer, self.sock = None, None
        t = self.target
        if kind in ("LonePipe", "FedPipe"):
            os.mkfifo(t, 0o600)
            if kind == "FedPipe":
                self.peer = os.open(t, os.O_RDWR | os.O_NONBLOCK)
                os.write(self.peer, TEXT)
        elif kind == "Folder":
            os.mkdir(t)
        elif kind in ("NullDevice", "ZeroDevice"):
            os.mknod(t, 0o600 | stat.S_IFCHR, os.makedev(1, 3 if kind == "NullDevice" else 5))
        elif kind == "Socket":
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.bind(t)
        elif kind == "DevZeroLink":
            os.symlink("/dev/zero", t)
        else:
            with open(t, "wb") as f:
                f.write(TEXT)
        if through_link:
            os.symlink(t, path)

    def untouched(self):
        """None when the thing is as planted (a pipe's text unread, a file's
        bytes unchanged, the link in place); else what changed."""
        try:
            st = os.lstat(self.path)
        except OSError:
            return "%s was removed" % self.path
        if (self.link or self.kind == "DevZeroLink") and not stat.S_ISLNK(st.st_mode):
            return "the link at %s was replaced" % self.path
        if self.kind == "FedPipe":
            try:
                left = os.read(self.peer, 4096)
            except BlockingIOError:
                left = b""
            if left != TEXT:
                return "the pipe's text was read or added to (%r left)" % left
        if self.kind == "RegularFile":
            with open(self.target, "rb") as f:
                if f.read() != TEXT:
                    return "the linked file was written"
        return None

    def close(self):
        if self.peer is not None:
            os.close(self.peer)
        if self.sock is not None:
            self.sock.close()


def plant(path, kind, through_link=False):
    """Plants kind at path (through a link at path to path + "~"); the
    Planted, or None when it cannot be made here (a device node needs the
    right to make one)."""
    try:
        return Planted(path, kind, through_link)
    except PermissionError:
        return None
