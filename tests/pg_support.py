"""A throwaway PostgreSQL cluster of the tests' own: Debian's initdb into a temporary
folder, pg_ctl on a free loopback port, stopped at the end.  As root, the cluster is
the postgres user's (PostgreSQL refuses to run as root)."""

import glob
import os
import shutil
import subprocess

from headless_browser import SANITIZER_VARIABLES
from live_support import free_port, require_tool

USER = "vk"


def postgres_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))
    return os.path.dirname(found[-1]) if found else None


class Cluster(object):
    def __init__(self, folder):
        self.bin = require_tool("PostgreSQL", postgres_bin(), "postgresql")
        self.folder = str(folder)
        self.data = os.path.join(self.folder, "data")
        self.port = free_port()
        self.as_owner = []
        if os.geteuid() == 0:
            self.as_owner = ["runuser", "-u", "postgres", "--"]
            shutil.chown(self.folder, "postgres", "postgres")
        self._run("initdb", "-D", self.data, "-U", USER, "--auth=trust", "-E", "UTF8")
        self._databases = 0

    def _run(self, tool, *args):
        # PostgreSQL is not built for the sanitizers' runtime: preloaded, it hangs initdb
        env = dict((k, v) for k, v in os.environ.items() if k not in SANITIZER_VARIABLES)
        proc = subprocess.run(self.as_owner + [os.path.join(self.bin, tool)] + list(args),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              universal_newlines=True, cwd=self.folder, env=env)
        if proc.returncode:
            raise RuntimeError("%s %s: %s" % (tool, args[0], proc.stderr.strip()))

    def start(self):
        options = "-p %d -c listen_addresses=127.0.0.1 -k %s" % (self.port, self.folder)
        self._run("pg_ctl", "start", "-w", "-D", self.data, "-o", options,
                  "-l", os.path.join(self.folder, "log"))

    def stop(self):
        self._run("pg_ctl", "stop", "-w", "-m", "fast", "-D", self.data)

    def url(self, dbname):
        return "postgresql://%s@127.0.0.1:%d/%s" % (USER, self.port, dbname)

    def new_database(self):
        """The URL of a new, empty database."""
        import psycopg
        self._databases += 1
        name = "t%d" % self._databases
        with psycopg.connect(self.url("postgres"), autocommit=True) as db:
            db.execute("CREATE DATABASE %s" % name)
        return self.url(name)

    def connect(self, url):
        import psycopg
        return psycopg.connect(url, autocommit=True)
