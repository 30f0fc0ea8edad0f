"""Stand-ins for the host application: a recording fake, and a virtual table."""
