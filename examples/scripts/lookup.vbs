' Reads the disc in drive D: and prints its query. Run with: cscript //nologo lookup.vbs
' (A lookup's results come as events, which need a host that connects them, such as a form:
' see examples\form-host.)
Set cd = CreateObject("Tracklore.CDDB")
cd.DriveLetter = "D"
WScript.Echo cd.QueryCD()
