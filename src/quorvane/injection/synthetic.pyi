""
    "Synthetic payload builders for fault injection."
    ""

    import json as json from typing import Any as Any

        from quorvane.provision
            .environment import CommandResult as CommandResult

                INVENTORY_PROBE : str DMESG_XID_PROBE : str FILESYSTEM_PROBE : str HEALTHY
    : dict[str, Any]

      def
      _ok(stdout : str) -> CommandResult
    : ... def inventory_csv(gpu_count : int, gpu_name : str, temperature_c : float, driver : str)
            ->str : ... def dmesg_xid(codes : Any)
            ->str : ... def filesystem_json(disk_free_gb : float, disk_free_pct : float)
            ->str : ... def respond(command : str, params : dict[str, Any])
            ->CommandResult
    | None : ... def
             apply_snapshot_overlay(snapshots : list[dict[str, Any]], overlay : dict[str, Any])
                 ->list[dict[str, Any]] : ...
