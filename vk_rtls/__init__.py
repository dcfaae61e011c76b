"""Host toolkit of the UWB locating core.

Pure Python on top of the three extension modules:

- wire: the gateway's packets written byte for byte, with their frame check sequence, and
  what a packet is (heartbeat, anchor round, tag frame and its address);
- framing: a gateway byte stream cut into packets, with resynchronisation;
- scene and simulate: anchors, walking tags and the gateway traffic they make, with
  heights, antenna delays, one-sided outliers and blocked paths;
- pipeline: the anchor survey, address mapping and tag tracking, built on
  solve (one fix: height projection, the engine's fit, rejection of ranges that do not
  fit, the fix's covariance), motion (the per-tag motion filter) and refine (the
  survey's refinement by least squares);
- evaluate and plot: errors against a scene's truth, and its picture;
- live: live tracking, `vk-rtls serve` (sources, the service, JSON, CSV and MQTT sinks);
- cli: the vk-rtls command line (demo, simulate, track, serve).
"""

__version__ = "0.1.0"
