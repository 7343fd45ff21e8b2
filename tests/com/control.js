// The control from JScript: created by name, its surface through late binding.
var failures = 0;
function check(name, ok) {
    WScript.Echo((ok ? "ok   " : "FAIL ") + name);
    if (!ok) failures++;
}

var c = new ActiveXObject("Tracklore.CDDB");
c.DriveLetter = "d:\\";
check("DriveLetter keeps the first character", c.DriveLetter == "d");
check("GetTrackCount before any lookup is 0", c.GetTrackCount() == 0);
check("GetTrackName before any lookup is undefined", typeof c.GetTrackName(0) == "undefined");
c.DriveLetter = "Q";
check("QueryCD on a drive that is not there", c.QueryCD() == "Drive not ready. Try again.");
check("Connect with no disc is false", c.Connect(0) == false);
var threw = false;
try { c.NoSuchMember(); } catch (e) { threw = true; }
check("an unknown member is an error, not a crash", threw);
c = null;
if (failures > 0) WScript.Quit(1);
WScript.Echo("all passed");
