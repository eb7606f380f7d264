import { useEffect, useState } from "react";
import { HashRouter, Route, Routes } from "react-router-dom";
import { invoke, APP_VERSION } from "../native/bridge";

function Home() {
  const [nativeVersion, setNativeVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("get_app_version").then(setNativeVersion, () => setNativeVersion(null));
  }, []);
  return (
    <main className="app-home" data-testid="app-home">
      <h1>Talvenor</h1>
      <p data-testid="app-version">Version {nativeVersion ?? APP_VERSION}</p>
    </main>
  );
}

export function App() {
  return (
    <HashRouter>
      <Routes>
        <Route path="*" element={<Home />} />
      </Routes>
    </HashRouter>
  );
}
