"""Things planted where a program expects a regular file or a device (the
python side of testing/util/vr_file_kinds.h), and a check that one was
left as it was."""
import os
import socket
import stat

KINDS = ("lone pipe", "fed pipe", "folder", "socket", "link to /dev/zero")


def plant(path, kind, text=b"text"):
    """Makes path a thing of kind; a fed pipe's peer (open, holding text) is
    returned to be closed by the caller (else None)."""
    peer = None
    if kind in ("lone pipe", "fed pipe"):
        os.mkfifo(path, 0o600)
        if kind == "fed pipe":
            peer = os.open(path, os.O_RDWR | os.O_NONBLOCK)
            os.write(peer, text)
    elif kind == "folder":
        os.mkdir(path, 0o700)
    elif kind == "socket":
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(path)
        s.close()
    elif kind == "link to /dev/zero":
        os.symlink("/dev/zero", path)
    else:
        raise ValueError(kind)
    return peer


def fingerprint(path):
    """What lstat says of path (type, inode) and, for a link, where it leads."""
    st = os.lstat(path)
    return (stat.S_IFMT(st.st_mode), st.st_ino, os.readlink(path) if stat.S_ISLNK(st.st_mode) else None)


def left_in_pipe(peer):
    """What is still in a fed pipe (read without waiting); closes the peer."""
    out = b""
    try:
        while True:
            b = os.read(peer, 4096)
            if not b:
                break
            out += b
    except BlockingIOError:
        pass
    os.close(peer)
    return out
