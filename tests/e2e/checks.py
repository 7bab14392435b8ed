"""What the two-device tests check: convergence of the two libraries and the security of what was written."""

import hashlib
import os
import stat

from e2e import log, wait_until

PARTIAL_SUFFIXES = (".partial", ".part", ".tmp", ".download", ".copying", ".crdownload")


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def library_of(device):
    """{track uid: (path relative to the folder, present flag)} of the tracks, and the playlists by uid."""
    tracks = {t["uid"]: (t["path"], bool(t["present"])) for t in device.tracks()}
    # Entries compared by track uid, as a set: ids are local to a database.
    playlists = {p["uid"]: (p["name"], sorted(str(e.get("trackUid")) for e in p["entries"]))
                 for p in device.playlists()}
    return tracks, playlists


def stray_files(folder):
    """Files under a music folder that no finished write leaves behind."""
    found = []
    for base, _, names in os.walk(folder):
        for name in names:
            if name.endswith(PARTIAL_SUFFIXES) or name.startswith(".~") or ".tmp" in name:
                found.append(os.path.join(base, name))
    return found


def audio_files(folder):
    """Relative paths of the files in a music folder, outside its meta folder."""
    found = set()
    for base, dirs, names in os.walk(folder):
        dirs[:] = [d for d in dirs if not (base == folder and d == ".corvan")]
        found.update(os.path.relpath(os.path.join(base, name), folder) for name in names)
    return found


def convergence_problems(a, b):
    """Empty when every file in each folder is a present track of its library and nothing else is,
    both libraries hold the same tracks (B's files byte-identical to A's) and the same playlists, and
    both databases are sound."""
    problems = []
    a_tracks, a_playlists = library_of(a)
    b_tracks, b_playlists = library_of(b)
    for device, tracks in ((a, a_tracks), (b, b_tracks)):
        on_disk = audio_files(device.music)
        present = {path for path, is_present in tracks.values() if is_present}
        if on_disk != present:
            problems.append("%s: files without a present track %s, present tracks without a file %s"
                            % (device.name, sorted(on_disk - present), sorted(present - on_disk)))
    for device, tracks in ((a, a_tracks), (b, b_tracks)):
        paths = [path for path, _ in tracks.values()]
        doubled = sorted({path for path in paths if paths.count(path) > 1})
        if doubled:
            problems.append("%s: one file, several tracks: %s" % (device.name, doubled))
    if set(a_tracks) != set(b_tracks):
        problems.append("track uids differ: only on A %s, only on B %s"
                        % (sorted(set(a_tracks) - set(b_tracks)), sorted(set(b_tracks) - set(a_tracks))))
    for uid in set(a_tracks) & set(b_tracks):
        a_path, a_present = a_tracks[uid]
        b_path, b_present = b_tracks[uid]
        if not (a_present and b_present):
            problems.append("track %s not present on %s" % (uid, "A" if not a_present else "B"))
            continue
        a_file, b_file = os.path.join(a.music, a_path), os.path.join(b.music, b_path)
        if not os.path.isfile(a_file) or not os.path.isfile(b_file):
            problems.append("track %s has no file (%s, %s)" % (uid, a_path, b_path))
        elif sha256_of(a_file) != sha256_of(b_file):
            problems.append("track %s differs between A (%s) and B (%s)" % (uid, a_path, b_path))
    if a_playlists != b_playlists:
        problems.append("playlists differ: A %s, B %s" % (a_playlists, b_playlists))
    for device in (a, b):
        strays = stray_files(device.music)
        if strays:
            problems.append("%s: stray files %s" % (device.name, strays))
        result = device.integrity()
        if result != "ok":
            problems.append("%s: integrity_check says %s" % (device.name, result))
    return problems


def wait_converged(a, b, timeout):
    """Waits for convergence; on time-out fails with what still differs."""
    last = []

    def check():
        nonlocal last
        try:
            last = convergence_problems(a, b)
        except Exception as error:  # a database being created or busy: look again
            last = ["not readable yet: %s" % error]
        return not last

    try:
        wait_until(check, timeout, "both devices to hold the same library", interval=1.0)
    except AssertionError:
        raise AssertionError("not converged:\n  " + "\n  ".join(last))
    log("converged")


def security_problems(world, titles):
    """Every file the devices and the service wrote, searched for the secrets that passed through this run
    (one-time code, master password, every access and refresh token seen, the tokens the key stores hold
    now), the service's also for plaintext titles; temporary files must be owner-only."""
    secrets = set(world.known_secrets) | set(world.proxy.tokens)
    for device in world.devices.values():
        current = device.secrets()
        secrets.update(v for k, v in current.items() if v and k in ("sync.refresh_token", "e2ee.master_password"))
    needles = [s.encode() for s in secrets if s]
    problems = []
    roots = [world.service.root] + [d.root for d in world.devices.values()]
    keyring_dirs = [os.path.join(d.dirs["data"], "keyrings") for d in world.devices.values()]
    for root in roots:
        for base, _, names in os.walk(root):
            if any(base.startswith(k) for k in keyring_dirs):
                continue  # the key store's own encrypted file is where secrets belong
            for name in names:
                path = os.path.join(base, name)
                if path == world.service.otp_command or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                for needle in needles:
                    if needle in data:
                        problems.append("%s contains a secret (%d characters)" % (path, len(needle)))
                if root == world.service.root:
                    for title in titles:
                        if title.encode() in data:
                            problems.append("%s contains the plaintext title %r" % (path, title))
    temp_roots = [d.dirs["tmp"] for d in world.devices.values()] + [world.service.data]
    for root in temp_roots:
        for base, _, names in os.walk(root):
            for name in names:
                path = os.path.join(base, name)
                mode = os.lstat(path).st_mode
                if stat.S_ISREG(mode) and mode & 0o077:
                    problems.append("%s is readable by others (mode %o)" % (path, mode & 0o777))
    log("security check: %d secrets searched in %d trees" % (len(needles), len(roots)))
    return problems
