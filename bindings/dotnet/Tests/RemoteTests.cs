// A reader on another machine: the lgsim of LG_PORT behind ser2net (started here on 127.0.0.1,
// on a port picked free), reached by an rfc2217:// port name; and the names the library refuses
// before any I/O.
using System;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Threading;
using Xunit;

namespace Lgdriver.Tests;

public sealed class RemoteTests
{
    private static int FreePort()
    {
        var listener = new TcpListener(IPAddress.Loopback, 0);
        listener.Start();
        int port = ((IPEndPoint)listener.LocalEndpoint).Port;
        listener.Stop();
        return port;
    }

    // Ended the polite way, so that ser2net, which serves one client, is free again at once.
    private static bool Accepts(int port)
    {
        try
        {
            using var client = new TcpClient();
            client.Connect(IPAddress.Loopback, port);
            client.Client.Shutdown(SocketShutdown.Send);
            client.Client.ReceiveTimeout = 1000;
            var buffer = new byte[256];
            while (client.Client.Receive(buffer) > 0)
            {
            }
            return true;
        }
        catch (SocketException)
        {
            return false;
        }
    }

    private static string? Ser2netProgram()
    {
        foreach (string dir in (Environment.GetEnvironmentVariable("PATH") ?? "").Split(':'))
            if (dir.Length != 0 && File.Exists(Path.Combine(dir, "ser2net")))
                return Path.Combine(dir, "ser2net");
        return File.Exists("/usr/sbin/ser2net") ? "/usr/sbin/ser2net" : null;
    }

    [Fact]
    public void AReaderBehindASerialPortServer()
    {
        string? program = Ser2netProgram();
        // CI installs ser2net (scripts/ensure-deps.sh); a machine without it has nothing to run.
        if (program == null)
            return;
        string dir = Directory.CreateTempSubdirectory("lg-remote-").FullName;
        int port = FreePort();
        File.WriteAllText(Path.Combine(dir, "ser2net.yaml"),
                          "connection: &reader\n" +
                          $"  accepter: telnet(rfc2217),tcp,127.0.0.1,{port}\n" +
                          $"  connector: serialdev,{Sim.Port},9600n81,local\n" +
                          "  options:\n" +
                          "    chardelay: false\n");
        // Its output goes to a file: a pipe nobody reads while it runs could fill.
        var start = new ProcessStartInfo("/bin/sh");
        foreach (string arg in new[] { "-c", "exec \"$0\" -n -u -c \"$1\" -P \"$2\" >\"$3\" 2>&1",
                                       program, Path.Combine(dir, "ser2net.yaml"),
                                       Path.Combine(dir, "ser2net.pid"),
                                       Path.Combine(dir, "ser2net.log") })
            start.ArgumentList.Add(arg);
        using Process server = Process.Start(start)!;
        try
        {
            var deadline = DateTime.UtcNow.AddSeconds(5);
            while (!Accepts(port))
            {
                if (server.HasExited)
                    Assert.Fail("ser2net ended: " + File.ReadAllText(Path.Combine(dir, "ser2net.log")));
                Assert.True(DateTime.UtcNow < deadline, "ser2net did not come up within 5 s");
                Thread.Sleep(10);
            }
            string url = $"rfc2217://127.0.0.1:{port}";
            using (var device = new Device(url) { KeepOpen = true })
            {
                Assert.Equal(Sim.Identifier, device.Identify().Identifier);
                Assert.Equal(Sim.Atr, device.PowerOn());
                byte[] data = { 0xFF, 0x00, 0xFF, 0xFF, 0x0D, 0x0A, 0xFF };
                ApduResponse answer = device.Apdu(Sim.Echo(data));
                Assert.Equal(data, answer.Data);
                Assert.Equal(0x9000, answer.Sw);
            }

            // A malformed name: refused with the reason, before anything is opened.
            using (var device = new Device("rfc2217://127.0.0.1"))
            {
                var refused = Assert.Throws<ArgumentException>(() => device.Identify());
                Assert.Equal("port", refused.ParamName);
                Assert.Contains(
                    "port \"rfc2217://127.0.0.1\": no port (rfc2217://HOST:PORT, PORT 1 to 65535)",
                    refused.Message);
            }

            // A port nobody serves: nothing was sent, and the reason names the host and port.
            string nobody = $"socket://127.0.0.1:{FreePort()}";
            using (var device = new Device(nobody))
            {
                var failed = Assert.Throws<NoAnswerException>(() => device.Identify());
                Assert.StartsWith(nobody + ": ", failed.OsErrorText);
                Assert.Equal(Delivery.NotSent, failed.Delivery);
            }
        }
        finally
        {
            // It takes a second and more to end on SIGTERM, and keeps nothing.
            server.Kill();
            server.WaitForExit();
            Directory.Delete(dir, recursive: true);
            // The lgsim is the other tests' too: its key was fetched through the server's port,
            // so its own port's key is fetched afresh for them.
            using var local = new Device(Sim.Port);
            local.InitWorkingKey();
        }
    }
}
