"""Live tracking: `vk-rtls serve` and the simulated gateway of `vk-rtls simulate --serve`.

- endpoints: every transport string (SOURCE, MQTT URL, --speed, --shard) parsed in one place;
- sources: one class per transport (tcp, listen, udp, serial, file, stdin);
- service: sources -> a Framer per connection -> one Tracker -> sinks, on an asyncio loop;
- sinks: the sink interface, JSON lines and CSV, and the one form of every payload;
- clock: each gateway connection's clock mapped onto the host's (the fixes' wall-clock time);
- liveness: which tags are heard and which have gone silent (active, lost);
- mqtt: the MQTT sink and the raw-packet source, through paho-mqtt;
- relay: the raw packets batched, and routed to the topic of each shard;
- pacing and gateway: packets played at the gateway's clock;
- command: the command line's glue, logging and the summary.
"""
