"""zevfleet ship: the journal in NATS, each record once and in its order."""

import json
import shutil
import subprocess

import pytest

from harness.nats import (SITE, STATION, STREAM, NatsServer, assert_each_once, name_in,
                          output_of)
from harness.nkeys import Party, server_settings
from harness.ship import Ship, cluster, nats, ship, wait_shipped  # noqa: F401
from harness.waiting import wait_listening, wait_until
from harness.web import certificate
from journal_writer import Field, JournalWriter, Kind, flip

BEGIN = f"{SITE}.{STATION}"


def numbered(first: int, count: int) -> bytes:
    """Lines that are not alike."""
    return b"".join(b"line %08d\r\n" % number for number in range(first, first + count))


def write_lines(journal: JournalWriter, console: int, count: int, first: int = 0) -> bytes:
    """Records of ten lines each; what they say together."""
    for number in range(count):
        journal.output(console, numbered((first + number) * 10, 10))
    return numbered(first * 10, count * 10)


def messages(server: NatsServer) -> list:
    """All that the stream has."""
    with server.client() as client:
        found = client.messages()
    assert_each_once(found)
    return found


def messages_of_two(server: NatsServer) -> list:
    """All that the stream has, of two journals."""
    with server.client() as client:
        return client.messages()


def gaps(server: NatsServer) -> list[dict]:
    """The markers of gaps."""
    return [message.json for message in messages(server) if "Zev-Gap" in message.headers]


# ---- Messages ------------------------------------------------------------------------------------


def test_every_kind_has_its_subject(ship, nats):
    with JournalWriter(ship.journal) as journal:
        web = journal.console("web", "10.0.0.1", 4001)
        journal.output(web, b"\x00\xffraw\r\n")
        journal.record(Kind.EVENT, web, {Field.PATTERN: "panic", Field.PRIORITY: 1,
                                         Field.TEXT: "panic: here"})
        journal.record(Kind.ATTACHED, web, {Field.USER: "anna", Field.MODE: "sh"})
        journal.record(Kind.AUDIT, 0, {Field.WHAT: "attach", Field.RESULT: "allowed",
                                       Field.USER: "anna", Field.CONSOLE: "web"})
        place = journal.record(Kind.AUDIT, 0, {Field.WHAT: "reload", Field.USER: "root"})
    assert ship.once() == 6
    found = messages(nats)
    assert [message.subject for message in found] == [
        f"{BEGIN}.web.state", f"{BEGIN}.web.out", f"{BEGIN}.web.event", f"{BEGIN}.web.state",
        f"{BEGIN}.web.audit", f"{BEGIN}.%.audit"]
    assert [message.record for message in found] == [1, 2, 3, 4, 5, 6]
    assert found[1].data == b"\x00\xffraw\r\n"
    assert found[1].headers["Zev-Console"] == "web"
    assert found[1].headers["Zev-Time"] == "2026-11-22T03:00:00.001000000Z"
    assert found[2].json["pattern"] == "panic" and found[2].json["message"] == "panic: here"
    assert found[3].json["kind"] == "attached" and found[3].json["user"] == "anna"
    assert found[5].id == found[5].json["position"] == place
    assert "Zev-Console" not in found[5].headers


@pytest.mark.parametrize("name", ["a.b", "a b", "*", ">", "%", "a>b", "Gerät", "x" * 63, "$JS",
                                  "_"])
def test_any_name_of_a_console_arrives(ship, nats, name):
    with JournalWriter(ship.journal) as journal:
        odd = journal.console(name)
        journal.output(odd, b"here\r\n")
    ship.once()
    found = messages(nats)[1]
    word = found.subject.split(".")[2]
    assert found.subject == f"{BEGIN}.{word}.out"
    assert name_in(word) == name.encode()
    assert name_in(found.headers["Zev-Console"]) == name.encode()


def test_a_name_that_somebody_typed_cannot_stop_it(ship, nats):
    with JournalWriter(ship.journal) as journal:
        journal.record(Kind.AUDIT, 0, {Field.WHAT: "attach", Field.CONSOLE: b"\r\n*" * 20000})
        journal.record(Kind.AUDIT, 0, {Field.WHAT: "reload"})
    assert ship.once() == 2
    found = messages(nats)
    assert len(found[0].subject) < 500 and len(found[0].json["object"]) == 60000
    assert found[1].json["what"] == "reload"


def test_only_the_wanted_kinds_are_shipped(ship, nats):
    ship.nats_lines.append('kinds = ["out"]')
    with JournalWriter(ship.journal) as journal:
        web = journal.console("web")
        journal.output(web, b"one\r\n")
        journal.record(Kind.ATTACHED, web, {Field.USER: "anna"})
        assert ship.once() == 1
        journal.new_segment()
        journal.segment(1).unlink()  # nothing that was wanted is missing
        journal.output(web, b"two\r\n")
        assert ship.once() == 1
    assert [message.data for message in messages(nats)] == [b"one\r\n", b"two\r\n"]


def test_what_the_server_does_not_take_has_a_marker(ship, nats):
    nats.stop()
    nats.settings = "max_payload: 2000"
    nats.start()
    with JournalWriter(ship.journal) as journal:
        web = journal.console("web")
        journal.output(web, b"before\r\n")
        large = journal.output(web, b"x" * 5000)
        journal.output(web, b"behind\r\n")
    assert ship.once() == 4
    found = messages(nats)
    assert [message.data for message in found if message.subject.endswith(".out")] == [
        b"before\r\n", b"behind\r\n"]
    marker = found[2]
    assert marker.subject == f"{BEGIN}.web.state" and marker.headers["Zev-Gap"] == "1"
    assert marker.json["size"] == 5000 and marker.json["position"] == large
    assert ship.once() == 0


# ---- Going on ------------------------------------------------------------------------------------


def test_it_follows_the_journal(ship, nats):
    ship.start()
    ship.wait_said("there is no journal in ")
    with JournalWriter(ship.journal, hold=True) as journal:
        web = journal.console("web")
        ship.wait_said(f"ships to the stream {STREAM}")
        for number in range(1, 4):
            journal.output(web, b"line %d\r\n" % number)
            wait_shipped(nats, 1 + number)
        journal.new_segment()
        journal.output(web, b"line 4\r\n")
        wait_shipped(nats, 6)
    assert output_of(messages(nats), "web") == b"line 1\r\nline 2\r\nline 3\r\nline 4\r\n"
    ship.stop()
    assert json.loads(ship.shipped.read_text())["sequence"] == 6
    assert ship.text().count("\n") == 2


def test_what_is_shipped_is_not_shipped_again(ship, nats):
    with JournalWriter(ship.journal) as journal:
        web = journal.console("web")
        lines = write_lines(journal, web, 50)
        assert ship.once() == 51
        assert ship.once() == 0
        ship.shipped.unlink()
        assert ship.once() == 0
        lines += write_lines(journal, web, 50, first=50)
        ship.shipped.unlink()
        assert ship.once() == 50
    assert output_of(messages(nats), "web") == lines


def test_the_server_need_not_remember_what_it_had(ship, nats):
    """Its own check only reaches so far back."""
    with nats.client() as client:
        client.make(STREAM, f"{BEGIN}.>", duplicate_window=100_000_000)
    with JournalWriter(ship.journal) as journal:
        web = journal.console("web")
        lines = write_lines(journal, web, 300)
        ship.start()
        wait_shipped(nats, 301)
        ship.kill()
        shutil.rmtree(ship.state)
        nats.kill()
        nats.start()
        assert ship.once() == 0
        lines += write_lines(journal, web, 1, first=300)
        assert ship.once() == 1
    assert output_of(messages(nats), "web") == lines


def test_a_wiped_stream_gets_everything_again(ship, nats):
    with JournalWriter(ship.journal, hold=True) as journal:
        web = journal.console("web")
        lines = write_lines(journal, web, 50)
        ship.start()
        wait_shipped(nats, 51)
        with nats.client() as client:
            client.api(f"STREAM.DELETE.{STREAM}")
        wait_shipped(nats, 51)  # nothing new has come that would have told
        assert output_of(messages(nats), "web") == lines


def test_a_stream_whose_messages_were_removed_gets_them_again(ship, nats):
    """Although the server still remembers them."""
    with JournalWriter(ship.journal) as journal:
        lines = write_lines(journal, journal.console("web"), 50)
    assert ship.once() == 51
    with nats.client() as client:
        client.api(f"STREAM.PURGE.{STREAM}")
    assert ship.once() == 51
    assert output_of(messages(nats), "web") == lines
    assert ship.once() == 0


def test_a_stream_that_lost_its_end_gets_it_again(ship, nats):
    with JournalWriter(ship.journal) as journal:
        lines = write_lines(journal, journal.console("web"), 50)
    assert ship.once() == 51
    with nats.client() as client:
        for sequence in range(40, 52):
            client.api(f"STREAM.MSG.DELETE.{STREAM}", {"seq": sequence})
    assert ship.once() == 12
    assert output_of(messages(nats), "web") == lines


def test_old_messages_that_have_run_out_are_not_sent_again(ship, nats):
    with nats.client() as client:
        client.make(STREAM, f"{BEGIN}.>", max_age=2_000_000_000, duplicate_window=1_000_000_000)
        with JournalWriter(ship.journal) as journal:
            web = journal.console("web")
            write_lines(journal, web, 5)
            assert ship.once() == 6
            wait_until(lambda: client.state()["messages"] == 0, what="the messages to run out")
            assert ship.once() == 0
            journal.output(web, b"new\r\n")
            assert ship.once() == 1


# ---- Gaps ----------------------------------------------------------------------------------------


def test_removed_segments_are_marked(ship, nats):
    with JournalWriter(ship.journal) as journal:
        web = journal.console("web")
        first = write_lines(journal, web, 10)
        assert ship.once() == 11
        last = messages(nats)[-1]
        for number in (1, 2):
            write_lines(journal, web, 10, first=10 * number)
            journal.new_segment()
        last_lines = write_lines(journal, web, 10, first=30)
        for number in (1, 2):
            journal.segment(number).unlink()
        assert ship.once() == 12
    [gap] = gaps(nats)
    assert gap["reason"] == "removed before it was shipped"
    assert gap["from"] == last.id and gap["to"] == f"{journal.station:016x}:3:64"
    assert gap["what"] == "gap" and gap["count"] == 21
    marker = messages(nats)[11]
    assert marker.subject == f"{BEGIN}.%.state" and marker.headers["Zev-Gap"] == "21"
    assert output_of(messages(nats), "web") == first + last_lines
    assert ship.once() == 0


def test_removed_segments_that_were_shipped_leave_no_gap(ship, nats):
    with JournalWriter(ship.journal) as journal:
        web = journal.console("web")
        lines = write_lines(journal, web, 10)
        assert ship.once() == 11
        ship.shipped.unlink()
        journal.new_segment()
        lines += write_lines(journal, web, 10, first=10)
        journal.segment(1).unlink()
        assert ship.once() == 11
    assert gaps(nats) == []
    assert output_of(messages(nats), "web") == lines


def test_what_was_removed_before_the_first_shipping_is_marked(ship, nats):
    with JournalWriter(ship.journal) as journal:
        web = journal.console("web")
        write_lines(journal, web, 10)
        journal.new_segment()
        write_lines(journal, web, 1, first=10)
        journal.segment(1).unlink()
    assert ship.once() == 3
    [gap] = gaps(nats)
    assert gap["from"] is None and gap["count"] == 11


def test_damage_is_marked(ship, nats):
    with JournalWriter(ship.journal) as journal:
        web = journal.console("web")
        journal.output(web, b"one\r\n")
        place = journal.output(web, b"two\r\n")
        journal.output(web, b"three\r\n")
        flip(journal.segment(), int(place.split(":")[2]) + 42)
    assert ship.once() == 4
    assert output_of(messages(nats), "web") == b"one\r\nthree\r\n"
    [gap] = gaps(nats)
    assert gap["count"] == 1 and place in gap["reason"]


def test_another_journal_is_marked(ship, nats):
    with JournalWriter(ship.journal) as journal:
        journal.output(journal.console("web"), b"old\r\n")
        ship.start()
        wait_shipped(nats, 2)
    shutil.rmtree(ship.journal)
    with JournalWriter(ship.journal, station=0x77) as journal:
        journal.output(journal.console("web"), b"new\r\n")
        wait_shipped(nats, 5)
    assert output_of(messages_of_two(nats), "web") == b"old\r\nnew\r\n"
    with nats.client() as client:
        marker = client.messages()[2]
    assert marker.json["reason"] == "the journal is another one than before"
    assert marker.json["to"] == "0000000000000077:1:64"
    ship.stop()
    assert ship.once() == 0


def test_a_journal_that_lost_its_end_goes_on(ship, nats):
    """As after a power failure: what had been shipped was not on the disk yet."""
    with JournalWriter(ship.journal) as journal:
        web = journal.console("web")
        write_lines(journal, web, 5)
        kept, number = journal.segment().read_bytes(), journal.number
        write_lines(journal, web, 5, first=5)
        assert ship.once() == 11
        journal.close()
        journal.segment().write_bytes(kept)
        journal.number = number
        journal.new_segment()
        journal.output(web, b"after the failure\r\n")
        assert ship.once() == 3
    found = messages_of_two(nats)
    assert output_of(found, "web") == numbered(0, 100) + b"after the failure\r\n"
    assert found[11].json["reason"] == "the journal has lost what had been shipped of it"
    ship.shipped.unlink()
    assert ship.once() == 0


def test_two_stations_with_one_name_are_told(ship, nats, tmp_path):
    with JournalWriter(ship.journal) as journal:
        journal.output(journal.console("web"), b"first\r\n")
    assert ship.once() == 2
    other_files = tmp_path / "other"
    other_files.mkdir()
    other = Ship(other_files, [nats.url])
    other.journal = other_files / "journal"
    with JournalWriter(other.journal, station=0x77) as journal:
        journal.output(journal.console("web"), b"second\r\n")
    assert other.once() == 3
    done = ship.run("--once")
    assert done.returncode == 1
    assert "another station ships under the name st1" in done.stderr
    ship.shipped.unlink()
    assert ship.once() == 3


# ---- Settings ------------------------------------------------------------------------------------


def test_the_stream_is_made_as_set(ship, nats):
    ship.nats_lines += ["max_bytes = 50000000", "max_age_hours = 3"]
    with JournalWriter(ship.journal) as journal:
        journal.console("web")
    ship.once()
    with nats.client() as client:
        made = client.config()
    assert made["subjects"] == [f"{BEGIN}.>"] and made["storage"] == "file"
    assert made["max_bytes"] == 50000000 and made["max_age"] == 3 * 3600 * 10**9
    assert made["duplicate_window"] == 2 * 3600 * 10**9


@pytest.mark.parametrize("wrong,words", [
    ({"storage": "memory"}, "its storage"),
    ({"subjects": ["hall1.st1.*.out"]}, "its subjects"),
    ({"retention": "interest"}, "its retention"),
    ({"max_msgs_per_subject": 5}, "its limit for each subject"),
])
def test_a_stream_of_another_making_is_left_alone(ship, nats, wrong, words):
    with nats.client() as client:
        client.make(STREAM, f"{BEGIN}.>", **wrong)
        before = client.config()
        with JournalWriter(ship.journal) as journal:
            journal.console("web")
        done = ship.run()
        assert done.returncode == 1
        assert done.stderr == (f"zevfleet: there is a stream {STREAM} that was made differently: "
                               f"{words}; it is left alone\n")
        assert client.config() == before and client.state()["messages"] == 0


def test_subjects_that_another_stream_takes_are_told(ship, nats):
    with nats.client() as client:
        client.make("everything", f"{SITE}.>")
    with JournalWriter(ship.journal) as journal:
        journal.console("web")
    done = ship.run()
    assert done.returncode == 1
    assert f"another stream takes the subjects of {STREAM}" in done.stderr


def test_without_a_server_in_the_settings_it_refuses(ship):
    ship.write_config()
    ship.config.write_text('site = "a"\nstation = "b"\n[etcd]\nendpoints = ["http://a:1"]\n')
    done = subprocess.run(ship.command(), capture_output=True, text=True, check=False)
    assert done.returncode == 1
    assert done.stderr == 'zevfleet: the settings name no server: set "urls" in [nats]\n'


# ---- Logging in ----------------------------------------------------------------------------------


def restart(server: NatsServer, settings: str, user: str = "") -> None:
    """Have the server know its callers."""
    server.stop()
    server.settings = settings
    server.user = user
    server.start()


def test_a_name_and_a_password(ship, nats):
    restart(nats, 'authorization { user: "ship", password: "two-words" }', "ship:two-words")
    with JournalWriter(ship.journal) as journal:
        journal.console("web")
    done = ship.run("--once")
    assert done.returncode == 1
    assert done.stderr.startswith("zevfleet: cannot reach NATS: ")
    assert "uthoriz" in done.stderr and "two" not in done.stderr
    ship.urls = [f"nats://ship:two-words@127.0.0.1:{nats.port}"]
    assert ship.once() == 1


def test_what_it_may_not_send_is_told_once(ship, nats):
    restart(nats, """authorization { users: [
        { user: "all", password: "a" },
        { user: "ship", password: "s", permissions: { publish: { deny: ["hall1.>"] } } } ] }""",
            "all:a")
    ship.urls = [f"nats://ship:s@127.0.0.1:{nats.port}"]
    with JournalWriter(ship.journal) as journal:
        write_lines(journal, journal.console("web"), 20)
    ship.start()
    ship.wait_said("zevfleet: NATS does not take the messages: ")
    assert 'Permissions Violation for Publish to "hall1.st1.' in ship.text()
    ship.stop()
    assert ship.text().count("\n") == 1


def test_only_the_right_server_is_believed(ship, nats, tmp_path):
    right, key = certificate(tmp_path, "right")
    wrong, _ = certificate(tmp_path, "wrong")
    nats.stop()
    nats.settings = f'tls {{ cert_file: "{right}", key_file: "{key}" }}'
    nats.start(wait=False)
    wait_listening(nats.port)
    with JournalWriter(ship.journal) as journal:
        journal.console("web")
    ship.urls = [f"tls://localhost:{nats.port}"]
    ship.nats_lines = [f'ca = "{wrong}"']
    done = ship.run("--once")
    assert done.returncode == 1 and "cannot reach NATS: " in done.stderr
    ship.nats_lines = [f'ca = "{right}"']
    assert ship.once() == 1
    ship.urls = [f"tls://127.0.0.1:{nats.port}"]
    assert ship.once() == 0


def test_a_server_of_another_name_is_not_believed(ship, nats, tmp_path):
    files = tmp_path / "other.pem", tmp_path / "other.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=other",
                    "-addext", "subjectAltName=DNS:other.example.org", "-keyout", files[1], "-out",
                    files[0]], check=True, capture_output=True)
    nats.stop()
    nats.settings = f'tls {{ cert_file: "{files[0]}", key_file: "{files[1]}" }}'
    nats.start(wait=False)
    wait_listening(nats.port)
    with JournalWriter(ship.journal) as journal:
        journal.console("web")
    ship.nats_lines = [f'ca = "{files[0]}"']
    for host in ("localhost", "127.0.0.1"):
        ship.urls = [f"tls://{host}:{nats.port}"]
        done = ship.run("--once")
        assert done.returncode == 1 and "cannot reach NATS: " in done.stderr, host


def test_its_own_certificate(ship, nats, tmp_path):
    server, server_key = certificate(tmp_path, "server")
    client, client_key = certificate(tmp_path, "client")
    nats.stop()
    nats.settings = (f'tls {{ cert_file: "{server}", key_file: "{server_key}", '
                     f'ca_file: "{client}", verify: true }}')
    nats.start(wait=False)
    wait_listening(nats.port)
    with JournalWriter(ship.journal) as journal:
        journal.console("web")
    ship.urls = [f"tls://localhost:{nats.port}"]
    ship.nats_lines = [f'ca = "{server}"']
    assert ship.run("--once").returncode == 1
    ship.nats_lines += [f'certificate = "{client}"', f'key = "{client_key}"']
    assert ship.once() == 1


@pytest.mark.parametrize("key", ["ca", "credentials"])
def test_a_file_that_is_not_there(ship, key):
    ship.nats_lines = [f'{key} = "/nowhere"']
    with JournalWriter(ship.journal) as journal:
        journal.console("web")
    done = ship.run("--once")
    assert done.returncode == 1 and done.stderr.count("\n") == 1, done.stderr
    assert "/nowhere" in done.stderr


def test_credentials(ship, nats, tmp_path):
    operator, account, user = (Party(kind, tmp_path, kind)
                               for kind in ("operator", "account", "user"))
    system, stranger = (Party("account", tmp_path, name) for name in ("system", "stranger"))
    nats.stop()
    nats.settings = server_settings(operator, account, system)
    nats.start(wait=False)
    wait_listening(nats.port)
    with JournalWriter(ship.journal) as journal:
        journal.console("web")
    done = ship.run("--once")
    assert done.returncode == 1 and "Authorization Violation" in done.stderr, done.stderr
    ship.nats_lines = [f'credentials = "{user.credentials(stranger)}"']
    done = ship.run("--once")
    assert done.returncode == 1 and "Authorization Violation" in done.stderr, done.stderr
    ship.nats_lines = [f'credentials = "{user.credentials(account)}"']
    assert ship.once() == 1
    assert ship.once() == 0


# ---- More than one station -----------------------------------------------------------------------


def test_each_station_has_its_own_stream(ship, nats, tmp_path):
    other_files = tmp_path / "other"
    other_files.mkdir()
    other = Ship(other_files, [nats.url])
    other.station, other.journal = "st2", other_files / "journal"
    lines = {}
    for one, station in ((ship, 0x11), (other, 0x22)):
        with JournalWriter(one.journal, station=station) as journal:
            lines[one.station] = write_lines(journal, journal.console("web"), 50, station)
        one.start()
    for name in lines:
        wait_shipped(nats, 51, f"{SITE}+{name}")
    other.stop()
    with nats.client() as client:
        for name, text in lines.items():
            found = client.messages(f"{SITE}+{name}")
            assert b"".join(message.data for message in found
                            if message.subject == f"{SITE}.{name}.web.out") == text
